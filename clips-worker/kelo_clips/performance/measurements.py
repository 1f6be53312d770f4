"""Recent uploads and their lifetime counts from the connected YouTube
channel or Instagram account, and optionally YouTube watch time.

Reports are read-only. A count the platform does not give is reported as
unknown (null), never as zero, and the notes say plainly that the numbers
show associations, not causes.
"""

from __future__ import annotations

from collections.abc import Mapping
from datetime import date, timedelta
from typing import Any

from kelo_clips.accounts.service import Accounts
from kelo_clips.core import endpoints, errors
from kelo_clips.core.clock import iso_utc, utc_now
from kelo_clips.performance import reading
from kelo_clips.platforms import graph
from kelo_clips.platforms.base import Account
from kelo_clips.platforms.errors import PlatformError, PlatformRefusal
from kelo_clips.platforms.transport import whole_number
from kelo_clips.platforms.youtube import watch_url

LIMITS = (1, 50)
DAYS = (1, 365)
DESCRIPTION_LIMIT = 5000
ANALYTICS_SCOPE = "yt-analytics.readonly"
ANALYTICS_METRICS = "views,estimatedMinutesWatched,averageViewDuration,averageViewPercentage,likes,comments,shares"
INSTAGRAM_FIELDS = "id,caption,media_type,permalink,timestamp"
INSTAGRAM_COUNTS = ",like_count,comments_count"

ONLY_YOUTUBE_INSTAGRAM = "Performance is available for connected YouTube and Instagram accounts."
WRONG_CHANNEL = "Reconnect the intended YouTube channel before reading its performance."
SAMPLE = "Most recent uploads; this is not a complete channel history or a Shorts-only filter."
YOUTUBE_NOTE = (
    "Lifetime counts have different exposure times. Associations do not establish why a video performed well. "
    "Missing measurements are unknown, not zero."
)
NO_UPLOADS = (
    "No uploads were returned for the connected channel. Missing analytics authorization does not block basic "
    "upload listings or counts."
)
NO_PLAYLIST = "No uploads playlist is available."
APPROVE_ANALYTICS = "Approve analytics access in Connected accounts to read watch time."
ANALYTICS_NOTE = "Recent days can be delayed or incomplete."
ANALYTICS_UNAVAILABLE = (
    "YouTube Analytics is unavailable. Enable the API in your Google project and check account permissions. "
    "Basic counts are shown."
)
INSTAGRAM_NOTE = (
    "Recent media and available lifetime engagement only. Reach, views, retention and watch time are not "
    "connected for Instagram yet. Missing measurements are unknown."
)
NO_ENGAGEMENT = "Engagement fields were unavailable for this connection; basic media records are shown."


def clamp(value: int, bounds: tuple[int, int]) -> int:
    return max(bounds[0], min(bounds[1], value))


def _object(value: Any) -> dict[str, Any]:
    return value if isinstance(value, dict) else {}


def _items(body: Mapping[str, Any], key: str = "items") -> list[dict[str, Any]]:
    items = body.get(key)
    return [i for i in items if isinstance(i, dict)] if isinstance(items, list) else []


def _bearer(account: Account) -> dict[str, str]:
    return {"Authorization": f"Bearer {account.access_token}"}


def youtube_report(account: Account, limit: int, days: int, watch_time: bool, today: date) -> dict[str, Any]:
    api = f"{endpoints.base('youtube')}/youtube/v3"
    channels = _items(
        reading.read(f"{api}/channels", {"part": "contentDetails,snippet", "mine": "true"}, _bearer(account))
    )
    channel_id = account.get("channel_id")
    if len(channels) != 1 or not channel_id or channels[0].get("id") != channel_id:
        raise errors.InvalidRequest(WRONG_CHANNEL)
    uploads = _object(_object(channels[0].get("contentDetails")).get("relatedPlaylists")).get("uploads")
    if not isinstance(uploads, str) or not uploads:
        return {"platform": "youtube", "videos": [], "notes": [NO_PLAYLIST]}
    listed = reading.read(
        f"{api}/playlistItems",
        {"part": "contentDetails", "playlistId": uploads, "maxResults": str(limit)},
        _bearer(account),
    )
    ids = [
        video_id
        for item in _items(listed)
        if isinstance(video_id := _object(item.get("contentDetails")).get("videoId"), str) and video_id
    ]
    ids = list(dict.fromkeys(ids))[:limit]
    videos: list[dict[str, Any]] = []
    if ids:
        answer = reading.read(
            f"{api}/videos", {"part": "snippet,statistics,contentDetails", "id": ",".join(ids)}, _bearer(account)
        )
        found = {v.get("id"): v for v in _items(answer) if _object(v.get("snippet")).get("channelId") == channel_id}
        videos = [_video(found[i]) for i in ids if i in found]
    report: dict[str, Any] = {
        "platform": "youtube",
        "account": account.name,
        "fetched_at": iso_utc(),
        "videos": videos,
        "basic_counts_available": True,
        "uploads_returned": len(videos),
        "sample": SAMPLE,
        "notes": [YOUTUBE_NOTE] + ([] if videos else [NO_UPLOADS]),
    }
    if watch_time:
        report["analytics"] = _analytics(account, [v["id"] for v in videos], limit, days, today)
    return report


def _video(video: dict[str, Any]) -> dict[str, Any]:
    snippet = _object(video.get("snippet"))
    statistics = _object(video.get("statistics"))
    return {
        "id": video.get("id"),
        "title": snippet.get("title"),
        "description": str(snippet.get("description") or "")[:DESCRIPTION_LIMIT],
        "published_at": snippet.get("publishedAt"),
        "duration": _object(video.get("contentDetails")).get("duration"),
        "url": watch_url(str(video.get("id"))),
        "lifetime": {name: whole_number(statistics.get(name)) for name in ("viewCount", "likeCount", "commentCount")},
    }


def analytics_period(days: int, today: date) -> tuple[date, date]:
    """The report's first and last day: `days` days ending two days before today."""
    end = today - timedelta(days=2)
    return end - timedelta(days=days - 1), end


def _analytics(account: Account, ids: list[str], limit: int, days: int, today: date) -> dict[str, Any]:
    if ANALYTICS_SCOPE not in reading.scopes(account.record):
        return {"available": False, "reason": APPROVE_ANALYTICS}
    start, end = analytics_period(days, today)
    rows: list[dict[str, Any]] = []
    if ids:
        try:
            answer = reading.read(
                f"{endpoints.base('youtube_analytics')}/v2/reports",
                {
                    "ids": "channel==MINE",
                    "startDate": start.isoformat(),
                    "endDate": end.isoformat(),
                    "dimensions": "video",
                    "filters": "video==" + ",".join(ids),
                    "metrics": ANALYTICS_METRICS,
                    "maxResults": str(limit),
                    "sort": "-views",
                },
                _bearer(account),
            )
        except PlatformError:
            return {"available": False, "reason": ANALYTICS_UNAVAILABLE}
        names = [str(_object(h).get("name")) for h in answer.get("columnHeaders") or []]
        rows = [dict(zip(names, row, strict=False)) for row in answer.get("rows") or [] if isinstance(row, list)]
    return {
        "available": True,
        "start_date": start.isoformat(),
        "end_date": end.isoformat(),
        "rows": rows,
        "note": ANALYTICS_NOTE,
    }


def instagram_report(account: Account, limit: int) -> dict[str, Any]:
    url = f"{endpoints.base('instagram_graph')}/{graph.version('instagram')}/{account.get('user_id')}/media"
    params = {"limit": str(limit), "access_token": account.access_token}
    notes = [INSTAGRAM_NOTE]
    try:
        answer = reading.read(url, {**params, "fields": INSTAGRAM_FIELDS + INSTAGRAM_COUNTS})
    except PlatformRefusal as refusal:
        if reading.refused_access(refusal):
            raise
        answer = reading.read(url, {**params, "fields": INSTAGRAM_FIELDS})
        notes.append(NO_ENGAGEMENT)
    media = [
        {
            "id": item.get("id"),
            "caption": item.get("caption"),
            "media_type": item.get("media_type"),
            "permalink": item.get("permalink"),
            "timestamp": item.get("timestamp"),
            "like_count": whole_number(item.get("like_count")),
            "comments_count": whole_number(item.get("comments_count")),
        }
        for item in _items(answer, "data")[:limit]
    ]
    return {"platform": "instagram", "account": account.name, "fetched_at": iso_utc(), "media": media, "notes": notes}


def performance(
    accounts: Accounts,
    platform: str = "youtube",
    limit: int = 20,
    days: int = 28,
    watch_time: bool = False,
    today: date | None = None,
) -> dict[str, Any]:
    """The measurement report of a connected YouTube channel or Instagram account."""
    if platform not in ("youtube", "instagram"):
        raise errors.InvalidRequest(ONLY_YOUTUBE_INSTAGRAM)
    limit, days = clamp(limit, LIMITS), clamp(days, DAYS)
    with reading.as_user_failure():
        account = accounts.account(platform)
        if platform == "youtube":
            return youtube_report(account, limit, days, watch_time, today or utc_now().date())
        return instagram_report(account, limit)
