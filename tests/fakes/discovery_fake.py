"""A local fake of the three source-discovery providers on one loopback port.

Point the worker's base addresses at ``base_url``: ``KELO_YOUTUBE_BASE_URL``
(YouTube Data API search, videos and channels), ``KELO_TWITCH_AUTH_BASE_URL``
and ``KELO_TWITCH_API_BASE_URL`` (Twitch's client-credentials grant and the
Helix categories, top games and clips), ``KELO_ARCHIVE_BASE_URL`` (the
Internet Archive's advanced search). ``KELO_GOOGLE_TOKEN_BASE_URL`` may point
here too: ``POST /token`` stands for Google's token endpoint and refuses
every renewal with ``invalid_grant`` unless a test scripts another answer.

State, set by tests or over ``POST /_fake/state``:

- ``youtube_token``: the bearer token YouTube accepts (others get 401);
- ``youtube_videos``: dicts with ``id``, ``title``, ``channel_id``,
  ``channel_title``, ``published_at`` and optional ``views``, ``likes``,
  ``comments``, ``live`` ("live" or "upcoming"); search answers their ids in
  the given order, the videos endpoint reads them back;
- ``youtube_subscribers``: channel id -> count, or None for a hidden count;
- ``twitch_app``: (client id, secret) the token endpoint accepts;
- ``twitch_categories``: name -> game id (search matches by substring) and
  ``twitch_top_game``; ``twitch_clips``: game id -> clip objects as Helix
  gives them;
- ``archive_docs``: the documents every search answers.

Alone: ``python tests/fakes/discovery_fake.py --port N``.
"""

from __future__ import annotations

import argparse
import secrets
from typing import Any
from urllib.parse import parse_qs

from fake_server import FakeServer, RecordedRequest, Reply

__all__ = ["DiscoveryFake", "Reply"]


class DiscoveryFake(FakeServer):
    name = "discovery"

    def __init__(self, host: str = "127.0.0.1", port: int = 0) -> None:
        super().__init__(host, port)
        self.youtube_token = "youtube-access-token"
        self.youtube_videos: list[dict[str, Any]] = []
        self.youtube_subscribers: dict[str, int | None] = {}
        self.twitch_app = ("twitch-client-id", "twitch-client-secret")
        self.twitch_tokens: set[str] = set()
        self.twitch_categories: dict[str, str] = {}
        self.twitch_top_game: str | None = None
        self.twitch_clips: dict[str, list[dict[str, Any]]] = {}
        self.archive_docs: list[dict[str, Any]] = []
        self._register()

    def configure(self, state: dict[str, Any]) -> None:
        for name, value in state.items():
            if not hasattr(self, name) or name.startswith("_"):
                raise ValueError(f"unknown setting {name!r}")
            setattr(self, name, tuple(value) if name == "twitch_app" else value)

    def _register(self) -> None:
        self.add_route("GET", "/youtube/v3/search", self._youtube_search)
        self.add_route("GET", "/youtube/v3/videos", self._youtube_videos)
        self.add_route("GET", "/youtube/v3/channels", self._youtube_channels)
        self.add_route("POST", "/token", lambda _r, _p: Reply(400, {"error": "invalid_grant"}))
        self.add_route("POST", "/oauth2/token", self._twitch_token)
        self.add_route("GET", "/helix/search/categories", self._twitch_search)
        self.add_route("GET", "/helix/games/top", self._twitch_top)
        self.add_route("GET", "/helix/clips", self._twitch_clips)
        self.add_route("GET", "/advancedsearch.php", self._archive)

    # ------------------------------------------------------------ YouTube
    def _youtube_refusal(self, req: RecordedRequest) -> Reply | None:
        if req.header("Authorization") != f"Bearer {self.youtube_token}":
            return Reply(401, {"error": {"code": 401, "message": "Invalid Credentials"}})
        return None

    def _youtube_search(self, req: RecordedRequest, _params: dict[str, str]) -> Reply:
        refused = self._youtube_refusal(req)
        if refused:
            return refused
        limit = int(req.query_values().get("maxResults", ["5"])[0])
        items = [
            {
                "kind": "youtube#searchResult",
                "id": {"kind": "youtube#video", "videoId": v["id"]},
                "snippet": {
                    "title": v["title"],
                    "channelId": v["channel_id"],
                    "channelTitle": v["channel_title"],
                    "publishedAt": v["published_at"],
                },
            }
            for v in self.youtube_videos
        ]
        return Reply(body={"items": items[:limit]})

    def _youtube_videos(self, req: RecordedRequest, _params: dict[str, str]) -> Reply:
        refused = self._youtube_refusal(req)
        if refused:
            return refused
        wanted = req.query_values().get("id", [""])[0].split(",")
        items = []
        for video in self.youtube_videos:
            if video["id"] not in wanted:
                continue
            statistics = {
                key: str(video[name])
                for name, key in (("views", "viewCount"), ("likes", "likeCount"), ("comments", "commentCount"))
                if name in video
            }
            items.append(
                {
                    "id": video["id"],
                    "snippet": {
                        "title": video["title"],
                        "channelId": video["channel_id"],
                        "channelTitle": video["channel_title"],
                        "publishedAt": video["published_at"],
                        "liveBroadcastContent": video.get("live", "none"),
                    },
                    "statistics": statistics,
                    "contentDetails": {"duration": "PT8M"},
                }
            )
        return Reply(body={"items": items})

    def _youtube_channels(self, req: RecordedRequest, _params: dict[str, str]) -> Reply:
        refused = self._youtube_refusal(req)
        if refused:
            return refused
        items = []
        for channel_id in req.query_values().get("id", [""])[0].split(","):
            if channel_id in self.youtube_subscribers:
                count = self.youtube_subscribers[channel_id]
                statistics = (
                    {"hiddenSubscriberCount": True}
                    if count is None
                    else {"subscriberCount": str(count), "hiddenSubscriberCount": False}
                )
                items.append({"id": channel_id, "statistics": statistics})
        return Reply(body={"items": items})

    # ------------------------------------------------------------- Twitch
    def _twitch_token(self, req: RecordedRequest, _params: dict[str, str]) -> Reply:
        form = {k: v[0] for k, v in parse_qs(req.body.decode()).items()}
        app = (form.get("client_id"), form.get("client_secret"))
        if form.get("grant_type") != "client_credentials" or app != self.twitch_app:
            return Reply(400, {"status": 400, "message": "invalid client secret"})
        token = secrets.token_hex(15)
        self.twitch_tokens.add(token)
        return Reply(body={"access_token": token, "expires_in": 5000000, "token_type": "bearer"})

    def _twitch_refusal(self, req: RecordedRequest) -> Reply | None:
        bearer = (req.header("Authorization") or "").removeprefix("Bearer ")
        if req.header("Client-Id") != self.twitch_app[0] or bearer not in self.twitch_tokens:
            return Reply(401, {"error": "Unauthorized", "status": 401, "message": "Invalid OAuth token"})
        return None

    def _twitch_search(self, req: RecordedRequest, _params: dict[str, str]) -> Reply:
        refused = self._twitch_refusal(req)
        if refused:
            return refused
        query = req.query_values().get("query", [""])[0].lower()
        data = [{"id": game, "name": name} for name, game in self.twitch_categories.items() if query in name.lower()]
        return Reply(body={"data": data[: int(req.query_values().get("first", ["20"])[0])]})

    def _twitch_top(self, req: RecordedRequest, _params: dict[str, str]) -> Reply:
        refused = self._twitch_refusal(req)
        if refused:
            return refused
        data = [] if self.twitch_top_game is None else [{"id": self.twitch_top_game, "name": "Top"}]
        return Reply(body={"data": data, "pagination": {}})

    def _twitch_clips(self, req: RecordedRequest, _params: dict[str, str]) -> Reply:
        refused = self._twitch_refusal(req)
        if refused:
            return refused
        values = req.query_values()
        clips = self.twitch_clips.get(values.get("game_id", [""])[0], [])
        return Reply(body={"data": clips[: int(values.get("first", ["20"])[0])], "pagination": {}})

    # ---------------------------------------------------- Internet Archive
    def _archive(self, req: RecordedRequest, _params: dict[str, str]) -> Reply:
        rows = int(req.query_values().get("rows", ["50"])[0])
        docs = self.archive_docs[:rows]
        return Reply(
            body={"responseHeader": {"status": 0}, "response": {"numFound": len(docs), "start": 0, "docs": docs}}
        )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    fake = DiscoveryFake(args.host, args.port)
    fake.start()
    print(f"Discovery fake listening on {fake.base_url}", flush=True)
    fake.serve_forever()


if __name__ == "__main__":
    main()
