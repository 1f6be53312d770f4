"""Searches of the three source providers, each giving unranked candidates.

    youtube(token, query, now)                      the connected account's token
    twitch(client_id, client_secret, query, now)    the user's own developer app
    movies(query)                                   Internet Archive feature films with an open licence

Every request has a 20-second timeout. A provider that answers with a
failure status gives "Source service unavailable (HTTP n)..."; one that
cannot be reached gives the general discovery failure.
"""

from __future__ import annotations

import re
from datetime import UTC, datetime, timedelta
from typing import Any

from kelo_clips.core import endpoints
from kelo_clips.core.errors import InvalidRequest, UpstreamFailure
from kelo_clips.discovery.links import LinkRefused, canonical_link
from kelo_clips.discovery.ranking import CANDIDATE_LIMIT, count
from kelo_clips.platforms import transport

TIMEOUT = 20.0
TITLE_LIMIT = 200
QUERY_LIMIT = 120
YOUTUBE_DAYS = 14
TWITCH_DAYS = 7

UNAVAILABLE = "Discovery service unavailable. Check the source connection and try later."
TWITCH_MISSING = "Add a Twitch developer Client ID and secret in Discovery settings to scout Twitch."
TWITCH_REJECTED = "Twitch rejected the discovery credentials."
ARCHIVE_CREATOR = "Internet Archive"
ARCHIVE_MEASUREMENT = "Archive downloads; verify the item license before reuse."
ARCHIVE_COLLECTION = "collection:feature_films AND (licenseurl:*publicdomain* OR licenseurl:*creativecommons*)"

_QUERY_WORD = re.compile(r"[\w-]+")


class ScanRefused(InvalidRequest):
    """A scan cannot run as asked (settings, credentials, budget); the text is for the user."""


class SourceUnavailable(UpstreamFailure):
    """A provider failed or could not be reached; the text is for the user."""


def service_failure(status: int) -> SourceUnavailable:
    return SourceUnavailable(f"Source service unavailable (HTTP {status}). Check its connection and try later.")


def _get(url: str, **kwargs: Any) -> dict[str, Any]:
    answer = transport.call("GET", url, unreachable=UNAVAILABLE, timeout=TIMEOUT, **kwargs)
    if not answer.ok:
        raise service_failure(answer.status)
    return answer.body


def _rfc3339(moment: datetime) -> str:
    return moment.astimezone(UTC).strftime("%Y-%m-%dT%H:%M:%SZ")


def _text(value: Any, limit: int | None = None) -> str:
    text = value if isinstance(value, str) else ""
    return text[:limit] if limit else text


def _dicts(value: Any) -> list[dict[str, Any]]:
    return [item for item in value if isinstance(item, dict)] if isinstance(value, list) else []


def _dict(value: Any) -> dict[str, Any]:
    return value if isinstance(value, dict) else {}


def _whole(value: Any) -> int | None:
    """A measured count as a whole number; None when not measured."""
    measured = count(value)
    return None if measured is None else int(measured)


def _canonical(url: Any) -> str | None:
    try:
        return canonical_link(url)
    except LinkRefused:
        return None


def _measured(statistics: dict[str, Any], key: str) -> int | None:
    return _whole(statistics.get(key)) if key in statistics else None


# ------------------------------------------------------------------ YouTube
def youtube(token: str, query: str, now: datetime) -> list[dict[str, Any]]:
    api = f"{endpoints.base('youtube')}/youtube/v3"
    headers = {"Authorization": f"Bearer {token}"}
    found = _get(
        f"{api}/search",
        headers=headers,
        params={
            "part": "snippet",
            "type": "video",
            "q": query,
            "maxResults": CANDIDATE_LIMIT,
            "order": "viewCount",
            "publishedAfter": _rfc3339(now - timedelta(days=YOUTUBE_DAYS)),
            "videoDuration": "medium",
        },
    )
    ids = [item["id"].get("videoId") for item in _dicts(found.get("items")) if isinstance(item.get("id"), dict)]
    ids = [video_id for video_id in ids if isinstance(video_id, str) and video_id][:CANDIDATE_LIMIT]
    if not ids:
        return []
    videos = _dicts(
        _get(
            f"{api}/videos",
            headers=headers,
            params={"part": "snippet,statistics,contentDetails", "id": ",".join(ids), "maxResults": len(ids)},
        ).get("items")
    )
    channel_ids = sorted({_text(_dict(v.get("snippet")).get("channelId")) for v in videos} - {""})
    subscribers: dict[str, Any] = {}
    if channel_ids:
        channels = _get(
            f"{api}/channels",
            headers=headers,
            params={"part": "statistics", "id": ",".join(channel_ids), "maxResults": len(channel_ids)},
        )
        for channel in _dicts(channels.get("items")):
            statistics = _dict(channel.get("statistics"))
            if not statistics.get("hiddenSubscriberCount") and "subscriberCount" in statistics:
                subscribers[channel.get("id")] = statistics["subscriberCount"]
    candidates = []
    for video in videos:
        snippet = _dict(video.get("snippet"))
        if snippet.get("liveBroadcastContent") in ("live", "upcoming"):
            continue
        url = _canonical(f"https://www.youtube.com/watch?v={video.get('id')}")
        if url is None:
            continue
        statistics = _dict(video.get("statistics"))
        candidate: dict[str, Any] = {
            "url": url,
            "platform": "youtube",
            "title": _text(snippet.get("title"), TITLE_LIMIT),
            "creator": _text(snippet.get("channelTitle")),
            "published_at": _text(snippet.get("publishedAt")) or None,
            "views": _measured(statistics, "viewCount"),
        }
        for name, key in (("likes", "likeCount"), ("comments", "commentCount")):
            if key in statistics:
                candidate[name] = _measured(statistics, key)
        if snippet.get("channelId") in subscribers:
            candidate["subscribers"] = _whole(subscribers[snippet["channelId"]])
        candidates.append(candidate)
    return candidates


# ------------------------------------------------------------------- Twitch
def _twitch_token(client_id: str, client_secret: str) -> str:
    answer = transport.call(
        "POST",
        f"{endpoints.base('twitch_auth')}/oauth2/token",
        unreachable=UNAVAILABLE,
        timeout=TIMEOUT,
        data={"client_id": client_id, "client_secret": client_secret, "grant_type": "client_credentials"},
    )
    token = answer.body.get("access_token")
    if not answer.ok or not isinstance(token, str) or not token:
        raise ScanRefused(TWITCH_REJECTED)
    return token


def twitch(client_id: str, client_secret: str, query: str, now: datetime) -> list[dict[str, Any]]:
    if not client_id or not client_secret:
        raise ScanRefused(TWITCH_MISSING)
    token = _twitch_token(client_id, client_secret)
    api = f"{endpoints.base('twitch_api')}/helix"
    headers = {"Client-Id": client_id, "Authorization": f"Bearer {token}"}
    if query:
        category = _get(f"{api}/search/categories", headers=headers, params={"query": query, "first": 1})
    else:
        category = _get(f"{api}/games/top", headers=headers, params={"first": 1})
    games = _dicts(category.get("data"))
    if not games or not isinstance(games[0].get("id"), str) or not games[0]["id"]:
        return []
    clips = _get(
        f"{api}/clips",
        headers=headers,
        params={
            "game_id": games[0]["id"],
            "first": CANDIDATE_LIMIT,
            "started_at": _rfc3339(now - timedelta(days=TWITCH_DAYS)),
        },
    )
    candidates = []
    for clip in _dicts(clips.get("data")):
        url = _canonical(clip.get("url"))
        if url is None:
            continue
        candidates.append(
            {
                "url": url,
                "platform": "twitch",
                "title": _text(clip.get("title"), TITLE_LIMIT),
                "creator": _text(clip.get("broadcaster_name")),
                "published_at": _text(clip.get("created_at")) or None,
                "views": _whole(clip.get("view_count")),
            }
        )
    return candidates


# ------------------------------------------------------------------- Movies
def archive_query(query: str) -> str:
    """The advanced-search query: licensed feature films, titles matching the query's words."""
    words = " ".join(_QUERY_WORD.findall(query))[:QUERY_LIMIT].strip()
    return f"{ARCHIVE_COLLECTION} AND title:({words})" if words else ARCHIVE_COLLECTION


def movies(query: str) -> list[dict[str, Any]]:
    found = _get(
        f"{endpoints.base('archive')}/advancedsearch.php",
        params=[
            ("q", archive_query(query)),
            ("fl[]", "identifier"),
            ("fl[]", "title"),
            ("fl[]", "downloads"),
            ("fl[]", "licenseurl"),
            ("sort[]", "downloads desc"),
            ("rows", CANDIDATE_LIMIT),
            ("page", 1),
            ("output", "json"),
        ],
    )
    response = _dict(found.get("response"))
    candidates = []
    for doc in _dicts(response.get("docs")):
        identifier = doc.get("identifier")
        url = _canonical(f"https://archive.org/details/{identifier}") if isinstance(identifier, str) else None
        if url is None:
            continue
        title = doc.get("title")
        candidates.append(
            {
                "url": url,
                "platform": "movies",
                "title": _text(title[0] if isinstance(title, list) and title else title, TITLE_LIMIT),
                "creator": ARCHIVE_CREATOR,
                "published_at": None,
                "views": _whole(doc.get("downloads")),
                "license": _text(doc.get("licenseurl")),
                "measurement": ARCHIVE_MEASUREMENT,
            }
        )
    return candidates
