"""Measurement reports from the connected YouTube channel and Instagram
account, read through the assistant's `performance` action."""

from __future__ import annotations

from datetime import date
from typing import Any

import pytest

from kelo_clips.performance import measurements
from platform_fake import GOOGLE_SCOPES, Reply
from studio import Studio

ANALYTICS_SCOPE = "https://www.googleapis.com/auth/yt-analytics.readonly"
CHANNELS = "www.googleapis.com/youtube/v3/channels"
REPORTS = "youtubeanalytics.googleapis.com/v2/reports"
MEDIA = "graph.instagram.com/{version}/{user_id}/media"


def upload(studio: Studio, video_id: str, statistics: dict[str, str], channel: str | None = None) -> None:
    studio.fake.youtube_videos[video_id] = {
        "id": video_id,
        "snippet": {
            "channelId": channel or studio.fake.youtube_channels[0]["id"],
            "title": f"Video {video_id}",
            "description": "d" * 6000,
            "publishedAt": "2026-10-01T10:00:00Z",
        },
        "statistics": statistics,
        "contentDetails": {"duration": "PT45S"},
    }
    studio.fake.youtube_uploads.append(video_id)


def perform(studio: Studio, **body: Any) -> Any:
    return studio.action("performance", body)


def test_youtube_report_lists_recent_uploads_with_unknown_counts_left_unknown(studio: Studio) -> None:
    studio.connect("youtube")
    upload(studio, "aaaaaaaaaa1", {"viewCount": "120", "likeCount": "7", "commentCount": "2"})
    upload(studio, "aaaaaaaaaa2", {"likeCount": "3"})  # views hidden by the channel
    upload(studio, "aaaaaaaaaa3", {"viewCount": "9"}, channel="UCsomeoneelse000000000001")
    report = perform(studio).json()
    assert report["platform"] == "youtube" and report["account"] == "Fake Creator Channel"
    assert [v["id"] for v in report["videos"]] == ["aaaaaaaaaa1", "aaaaaaaaaa2"]
    first, second = report["videos"]
    assert first["lifetime"] == {"viewCount": 120, "likeCount": 7, "commentCount": 2}
    assert second["lifetime"] == {"viewCount": None, "likeCount": 3, "commentCount": None}
    assert (first["url"], first["duration"], len(first["description"])) == (
        "https://www.youtube.com/watch?v=aaaaaaaaaa1",
        "PT45S",
        5000,
    )
    assert (report["uploads_returned"], report["basic_counts_available"]) == (2, True)
    assert report["notes"] == [measurements.YOUTUBE_NOTE]
    assert "analytics" not in report

    assert [v["id"] for v in perform(studio, limit=0).json()["videos"]] == ["aaaaaaaaaa1"]
    studio.fake.youtube_uploads.clear()
    assert perform(studio).json()["notes"] == [measurements.YOUTUBE_NOTE, measurements.NO_UPLOADS]
    del studio.fake.youtube_channels[0]["contentDetails"]
    assert perform(studio).json() == {
        "platform": "youtube",
        "videos": [],
        "notes": ["No uploads playlist is available."],
    }


@pytest.mark.parametrize(
    "scope, days, reply, analytics",
    [
        (
            ANALYTICS_SCOPE,
            28,
            None,
            {
                "available": True,
                "start_date": "2026-10-02",
                "end_date": "2026-10-29",
                "rows": [{"video": "aaaaaaaaaa1", "views": 40, "estimatedMinutesWatched": 12}],
                "note": "Recent days can be delayed or incomplete.",
            },
        ),
        (ANALYTICS_SCOPE, 1000, None, {"start_date": "2025-10-30"}),
        ("", 28, None, {"available": False, "reason": measurements.APPROVE_ANALYTICS}),
        (
            ANALYTICS_SCOPE,
            28,
            Reply(status=403, body={"error": {"code": 403, "message": "API not enabled"}}),
            {"available": False, "reason": measurements.ANALYTICS_UNAVAILABLE},
        ),
    ],
)
def test_watch_time_comes_from_analytics_when_approved(
    studio: Studio, scope: str, days: int, reply: Reply | None, analytics: dict[str, Any]
) -> None:
    studio.connect("youtube", scope=f"{GOOGLE_SCOPES} {scope}".strip())
    upload(studio, "aaaaaaaaaa1", {"viewCount": "120"})
    studio.fake.youtube_analytics = [["aaaaaaaaaa1", 40, 12, 18, 40.5, 1, 0, 0]]
    if reply is not None:
        studio.fake.script("GET", REPORTS, reply)
    report = measurements.performance(
        studio.state.accounts, "youtube", limit=20, days=days, watch_time=True, today=date(2026, 10, 31)
    )
    got = report["analytics"]
    if analytics.get("rows"):
        assert got["rows"][0] == {
            "video": "aaaaaaaaaa1",
            "views": 40,
            "estimatedMinutesWatched": 12,
            "averageViewDuration": 18,
            "averageViewPercentage": 40.5,
            "likes": 1,
            "comments": 0,
            "shares": 0,
        }
        (asked,) = studio.fake.requests(REPORTS)
        assert asked.query_values() == {
            "ids": ["channel==MINE"],
            "startDate": ["2026-10-02"],
            "endDate": ["2026-10-29"],
            "dimensions": ["video"],
            "filters": ["video==aaaaaaaaaa1"],
            "metrics": [measurements.ANALYTICS_METRICS],
            "maxResults": ["20"],
            "sort": ["-views"],
        }
        analytics = {k: v for k, v in analytics.items() if k != "rows"}
    assert {k: got[k] for k in analytics} == analytics


@pytest.mark.parametrize(
    "first, media_fields, note",
    [
        (None, {"like_count": 0, "comments_count": 0}, False),
        (
            Reply(status=400, body={"error": {"code": 100, "message": "Tried accessing nonexisting field"}}),
            {"like_count": None, "comments_count": None},
            True,
        ),
    ],
)
def test_instagram_report_falls_back_to_basic_records(
    studio: Studio, first: Reply | None, media_fields: dict[str, Any], note: bool
) -> None:
    studio.connect("instagram")
    studio.fake.instagram_media["18000000000000001"] = {
        "id": "18000000000000001",
        "caption": "A reel",
        "media_type": "VIDEO",
        "permalink": "https://www.instagram.com/reel/1/",
        "timestamp": "2026-10-01T10:00:00+0000",
        "like_count": 0,
        "comments_count": 0,
    }
    if first is not None:
        studio.fake.script("GET", MEDIA, first)
    report = perform(studio, platform="instagram").json()
    (media,) = report["media"]
    assert {k: media[k] for k in media_fields} == media_fields
    assert media["permalink"] == "https://www.instagram.com/reel/1/"
    assert report["notes"] == [measurements.INSTAGRAM_NOTE] + ([measurements.NO_ENGAGEMENT] if note else [])


@pytest.mark.parametrize(
    "platform, failure, detail",
    [
        ("tiktok", None, "Performance is available for connected YouTube and Instagram accounts."),
        ("youtube", ("cut", CHANNELS), "The platform could not be reached. Your saved connection has been preserved."),
        (
            "youtube",
            ("reply", CHANNELS, Reply(status=403, body={"error": {"code": 403, "message": "quotaExceeded"}})),
            "Measurements unavailable (HTTP 403, platform code 403). Check Connected accounts and API permissions.",
        ),
        (
            "youtube",
            ("reply", CHANNELS, Reply(body={"items": [{"id": "UCsomeoneelse000000000001"}]})),
            "Reconnect the intended YouTube channel before reading its performance.",
        ),
        (
            "instagram",
            ("reply", MEDIA, Reply(status=400, body={"error": {"code": 190, "message": "Invalid token"}})),
            "Instagram rejected the saved access token (platform code 190). Reconnect Instagram in Connected "
            "accounts; existing clip drafts are preserved.",
        ),
        (
            "instagram",
            ("reply", MEDIA, Reply(status=403, body={"error": {"code": 10, "message": "Permission denied"}})),
            "The platform did not grant access to these measurements (code 10). Review the app permissions in "
            "Connected accounts.",
        ),
    ],
)
def test_measurement_failures_are_sentences(studio: Studio, platform: str, failure: Any, detail: str) -> None:
    studio.connect("youtube")
    studio.connect("instagram")
    if failure is not None and failure[0] == "cut":
        studio.fake.cut("GET", failure[1], 0)
    elif failure is not None:
        studio.fake.script("GET", failure[1], failure[2])
    reply = perform(studio, platform=platform)
    assert (reply.status_code, reply.json()) == (400, {"detail": detail})
