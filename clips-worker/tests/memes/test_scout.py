"""Footage search: the YouTube request, the six-hour answer store and the
budget of eight searches a day."""

from __future__ import annotations

import pytest

from discovery_fake import Reply
from kelo_clips.memes import service
from meme_studio import Studio

HOUR = 3600.0


def connect(studio: Studio) -> None:
    studio.youtube.youtube_token = "yt-token"
    record = {"access_token": "yt-token", "expires_in": 3600, "saved_at": 2e9, "refresh_token": "r"}
    studio.live.state.vault.save("youtube", record)
    studio.youtube.youtube_videos = [
        {
            "id": "abcdefghijk",
            "title": "Goat on a trampoline",
            "channel_id": "c1",
            "channel_title": "Open Farm",
            "published_at": "2026-12-01T10:00:00Z",
        }
    ]


def search(studio: Studio, query: object) -> tuple[int, dict]:
    reply = studio.live.post("/api/memes/scout", json={"query": query})
    return reply.status_code, reply.json()


def test_search_asks_for_recent_short_creative_commons_videos(studio: Studio) -> None:
    connect(studio)
    status, answer = search(studio, "goats <script> & trampolines!")
    assert (status, answer["cached"]) == (200, False)
    assert answer["results"] == [
        {
            "url": "https://www.youtube.com/watch?v=abcdefghijk",
            "title": "Goat on a trampoline",
            "creator": "Open Farm",
            "published_at": "2026-12-01T10:00:00Z",
            "license": "Uploader marked Creative Commons; review credit and source before reuse.",
        }
    ]
    [request] = studio.youtube.requests("/youtube/v3/search")
    params = {k: v[0] for k, v in request.query_values().items()}
    assert params == {
        "part": "snippet",
        "type": "video",
        "q": "goats  script    trampolines",
        "maxResults": "9",
        "order": "viewCount",
        "videoDuration": "short",
        "videoLicense": "creativeCommon",
        "safeSearch": "strict",
        "publishedAfter": "2026-12-16T08:00:00Z",  # 30 days before the test clock
    }
    assert search(studio, "")[1]["results"] == answer["results"]
    assert studio.youtube.requests("/youtube/v3/search")[-1].query_values()["q"] == [service.SCOUT_DEFAULT_QUERY]


def test_the_ninth_new_search_of_a_day_is_refused_unless_it_repeats_a_recent_one(studio: Studio) -> None:
    connect(studio)
    for n in range(8):
        assert search(studio, f"query {n}")[0] == 200
        studio.clock.now += HOUR
    assert search(studio, "query 9") == (400, {"detail": service.SCOUT_LIMIT})
    status, answer = search(studio, "query 7")  # searched an hour ago: answered from the store
    assert (status, answer["cached"]) == (200, True)
    assert search(studio, "query 1") == (400, {"detail": service.SCOUT_LIMIT})  # stored 7 hours ago: stale
    assert len(studio.youtube.requests("/youtube/v3/search")) == 8

    studio.clock.now += 16.5 * HOUR  # only the first search of the day leaves the window
    assert search(studio, "query 9")[0] == 200
    assert search(studio, "query 10") == (400, {"detail": service.SCOUT_LIMIT})


@pytest.mark.parametrize("failure", ["not connected", "refused"])
def test_search_failures(studio: Studio, failure: str) -> None:
    if failure == "refused":
        connect(studio)
        studio.youtube.script("GET", "/youtube/v3/search", Reply(403, {"error": {"message": "quotaExceeded"}}))
    assert search(studio, "cats") == (400, {"detail": service.SCOUT_UNAVAILABLE})
    assert len(studio.youtube.requests("/youtube/v3/search")) == (0 if failure == "not connected" else 1)
