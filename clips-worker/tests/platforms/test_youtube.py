from __future__ import annotations

import os
from datetime import UTC, datetime, timedelta
from pathlib import Path

import pytest

from kelo_clips.platforms import youtube
from kelo_clips.platforms.base import Account, Posting, Upload
from kelo_clips.platforms.errors import PlatformError
from platform_fake import PlatformFake, Reply

MIB = 1 << 20
UPLOADS = "www.googleapis.com/upload/youtube/v3/videos"


@pytest.fixture
def account(platforms: PlatformFake) -> Account:
    channel = platforms.youtube_channels[0]["id"]
    return Account("youtube", platforms.issue_token("youtube", channel=channel), {"channel_id": channel})


def clip(tmp_path: Path, size: int) -> Path:
    path = tmp_path / "clip_01.mp4"
    path.write_bytes(os.urandom(size))
    return path


def test_upload_resumes_after_a_partial_308(platforms: PlatformFake, account: Account, tmp_path: Path) -> None:
    path = clip(tmp_path, 20 * MIB + 5)
    platforms.youtube_take.extend([4 * MIB])  # the first PUT keeps only 4 MiB of its 8
    seen: list[tuple[int, int]] = []
    receipt = youtube.YouTubeClient().upload(
        account,
        Upload(path, title="The <best> take", caption="Caption", visibility="public"),
        lambda s, t: seen.append((s, t)),
    )
    size = 20 * MIB + 5
    (session,) = platforms.youtube_sessions.values()
    assert session.ranges == [
        f"bytes 0-{8 * MIB - 1}/{size}",
        f"bytes {4 * MIB}-{12 * MIB - 1}/{size}",
        f"bytes {12 * MIB}-{20 * MIB - 1}/{size}",
        f"bytes {20 * MIB}-{size - 1}/{size}",
    ]
    assert bytes(session.data) == path.read_bytes()
    start = platforms.requests(UPLOADS, "POST")[0]
    assert start.query_values() == {"uploadType": ["resumable"], "part": ["snippet,status"]}
    assert start.header("X-Upload-Content-Length") == str(size)
    assert start.json()["snippet"] == {"title": "The best take", "description": "Caption", "categoryId": "22"}
    assert start.json()["status"] == {"privacyStatus": "public", "selfDeclaredMadeForKids": False}
    assert receipt == {
        "id": receipt["id"],
        "url": f"https://www.youtube.com/watch?v={receipt['id']}",
        "requested_visibility": "public",
        "visibility": "public",
        "upload_status": "uploaded",
    }
    assert seen[-1] == (size, size)


def test_a_308_without_range_stops_instead_of_skipping_the_chunk(
    platforms: PlatformFake, account: Account, tmp_path: Path
) -> None:
    # No Range means the session stored nothing: going on after the chunk
    # just sent would leave a hole in the video.
    path = clip(tmp_path, 9 * MIB)
    platforms.youtube_ranges_left_out = 1
    with pytest.raises(PlatformError) as failed:
        youtube.YouTubeClient().upload(account, Upload(path, title="Clip", visibility="private"))
    assert failed.value.detail == youtube.NOT_CONFIRMED
    ranges = [r.header("Content-Range") for r in platforms.requests(UPLOADS, "PUT")]
    assert ranges == [f"bytes 0-{8 * MIB - 1}/{9 * MIB}"]


@pytest.mark.parametrize(
    "script, message, puts",
    [
        ([], youtube.INVALID_VISIBILITY, 0),
        ([("POST", Reply(headers={"Location": "https://uploads.example.net/upload?id=1"}))], youtube.NO_SESSION, 0),
        (
            [("POST", Reply(headers={"Location": "http://www.googleapis.com/upload/youtube/v3/videos"}))],
            youtube.NO_SESSION,
            0,
        ),
        ([("POST", Reply(status=200))], youtube.NO_SESSION, 0),
        ([("PUT", Reply(status=200, body={"kind": "youtube#video"}))], youtube.NO_VIDEO_ID, 1),
        ([("PUT", Reply(status=308, headers={"Range": "bytes=0-0"}))] * 2, youtube.NOT_CONFIRMED, 2),
        (
            [("PUT", Reply(status=403, body={"error": {"code": 403, "message": "quotaExceeded"}}))],
            "Provider returned HTTP 403: quotaExceeded",
            1,
        ),
    ],
)
def test_refused_uploads(
    platforms: PlatformFake, account: Account, tmp_path: Path, script: list, message: str, puts: int
) -> None:
    for method, reply in script:
        platforms.script(method, UPLOADS, reply)
    visibility = "public" if script else "bogus"
    with pytest.raises(PlatformError) as failed:
        youtube.YouTubeClient().upload(account, Upload(clip(tmp_path, 1000), title="Clip", visibility=visibility))
    assert failed.value.detail == message
    assert len(platforms.requests(UPLOADS, "PUT")) == puts


def test_a_dropped_connection_is_never_resent(platforms: PlatformFake, account: Account, tmp_path: Path) -> None:
    platforms.cut("PUT", UPLOADS, after=MIB)
    with pytest.raises(PlatformError) as failed:
        youtube.YouTubeClient().upload(account, Upload(clip(tmp_path, 3 * MIB), title="Clip", visibility="public"))
    assert failed.value.detail == "YouTube did not confirm the upload; check YouTube Studio before retrying."
    assert len(platforms.requests(UPLOADS, "PUT")) == 1


S, U, PD = "status", "uploadStatus", "processingDetails"


@pytest.mark.parametrize(
    "video, requested, expected",
    [
        ({S: {U: "rejected", "privacyStatus": "public", "rejectionReason": "duplicate"}}, "public",
         {"state": "failed", "label": "YouTube could not publish this video", "reason": "duplicate"}),
        ({S: {U: "uploaded"}, PD: {"processingStatus": "terminated", "processingFailureReason": "bad reason!"}},
         "public", {"state": "failed"}),
        ({S: {U: "processed", "privacyStatus": "private"}}, "private",
         {"state": "private", "label": "Uploaded · Private"}),
        ({S: {U: "uploaded", "privacyStatus": "unlisted"}, PD: {"processingStatus": "succeeded"}}, "unlisted",
         {"state": "unlisted"}),
        ({S: {U: "processed", "privacyStatus": "public"}}, "public",
         {"state": "public", "label": "Published · Public"}),
        ({S: {U: "processed", "privacyStatus": "secret"}}, "", {"state": "processed"}),
        ({S: {U: "uploaded", "privacyStatus": "public"}}, "public", {"state": "processing"}),
        ({S: {U: "processed", "privacyStatus": "public", "publishAt": "2026-05-01T10:00:00Z"}}, "private",
         {"state": "public", "visibility_mismatch": True, "publish_at": "2026-05-01T10:00:00Z",
          "visibility_note": "Requested private; YouTube reports public. "
          "Review visibility and restrictions in YouTube Studio."}),
    ],
)  # fmt: skip
def test_check_states(video: dict, requested: str, expected: dict) -> None:
    result = youtube.video_check(video, requested)
    assert {k: result.get(k) for k in expected} == expected
    assert result["verified"] is True and result["message"] == youtube._RESULTS[result["state"]][1]
    assert ("reason" in result) == ("reason" in expected)
    assert ("visibility_mismatch" in result) == ("visibility_mismatch" in expected)


def test_checks_read_every_video_in_one_request(platforms: PlatformFake, account: Account) -> None:
    ok, foreign, gone = "AAAAAAAAAA1", "AAAAAAAAAA2", "AAAAAAAAAA3"
    platforms.youtube_videos[ok] = {
        "id": ok,
        "snippet": {"channelId": account.get("channel_id")},
        "status": {"uploadStatus": "processed", "privacyStatus": "public"},
    }
    platforms.youtube_videos[foreign] = {"id": foreign, "snippet": {"channelId": "UCother"}, "status": {}}
    postings = [
        Posting("p1", {"id": ok}, "public"),
        Posting("p2", {"id": ok}, "public"),
        Posting("p3", {"id": foreign}),
        Posting("p4", {"id": gone}),
        Posting("p5", {"id": "short"}),
    ]
    results = youtube.YouTubeClient().verify(account, postings)
    assert {k: (v["state"], v["message"]) for k, v in results.items() if v["state"] == "unavailable"} == {
        "p3": ("unavailable", youtube.OTHER_CHANNEL),
        "p4": ("unavailable", youtube.NOT_RETURNED),
        "p5": ("unavailable", youtube.NO_RECEIPT),
    }
    assert results["p1"]["state"] == results["p2"]["state"] == "public"
    (read,) = platforms.requests("www.googleapis.com/youtube/v3/videos")
    assert read.query_values()["id"] == [f"{ok},{foreign},{gone}"]

    platforms.script("GET", "www.googleapis.com/youtube/v3/videos", Reply(status=401, body={"error": {"code": 401}}))
    failed = youtube.YouTubeClient().verify(account, postings[:1])
    assert (failed["p1"]["state"], failed["p1"]["message"]) == ("unavailable", youtube.READ_FAILED)
    assert youtube.YouTubeClient().verify(None, postings[:1])["p1"]["message"] == youtube.READ_FAILED


NOW = datetime(2026, 12, 1, 9, 0, tzinfo=UTC)


@pytest.mark.parametrize(
    "unverified, publish_at, visibility, status, receipt",
    [
        (False, NOW + timedelta(hours=2), "public",
         {"privacyStatus": "private", "publishAt": "2026-12-01T11:00:00Z"},
         {"visibility": "private", "publish_at": "2026-12-01T11:00:00Z"}),
        # Too close to now, or not public: published as chosen, at once.
        (False, NOW + timedelta(minutes=1), "public", {"privacyStatus": "public"}, {"visibility": "public"}),
        (False, NOW + timedelta(hours=2), "unlisted", {"privacyStatus": "unlisted"}, {"visibility": "unlisted"}),
        (True, None, "unlisted", {"privacyStatus": "unlisted"},
         {"visibility": "private", "privacy_locked": True, "privacy_note": youtube.PRIVACY_LOCKED}),
        (True, NOW + timedelta(hours=2), "public",
         {"privacyStatus": "private", "publishAt": "2026-12-01T11:00:00Z"},
         {"visibility": "private", "privacy_locked": True, "publish_at": "2026-12-01T11:00:00Z"}),
        (True, None, "private", {"privacyStatus": "private"}, {"visibility": "private"}),
    ],
)  # fmt: skip
def test_visibility_schedule_and_the_unverified_projects_lock(
    platforms: PlatformFake,
    account: Account,
    tmp_path: Path,
    unverified: bool,
    publish_at: datetime | None,
    visibility: str,
    status: dict,
    receipt: dict,
) -> None:
    platforms.set_mode("youtube_unverified", unverified)
    upload = Upload(clip(tmp_path, 100), title="Clip", visibility=visibility, publish_at=publish_at)
    result = youtube.YouTubeClient(now=lambda: NOW).upload(account, upload)
    (start,) = platforms.requests(UPLOADS, "POST")
    assert start.json()["status"] == {**status, "selfDeclaredMadeForKids": False}
    assert {k: result.get(k) for k in receipt} == receipt
    assert result["requested_visibility"] == visibility
    assert ("privacy_locked" in result) == ("privacy_locked" in receipt)


@pytest.mark.parametrize(
    "title, description, message",
    [
        ("<>", "", youtube.EMPTY_TITLE),
        ("t" * 101, "", youtube.TITLE_TOO_LONG),
        ("t" * 98 + "<>", "", None),
        ("Clip", "é" * 2501, youtube.DESCRIPTION_TOO_LONG),
        ("Clip", "é" * 2500, None),
    ],
)
def test_text_limits_before_upload(
    platforms: PlatformFake, account: Account, tmp_path: Path, title: str, description: str, message: str | None
) -> None:
    upload = Upload(clip(tmp_path, 100), title=title, caption=description, visibility="public")
    if message is None:
        youtube.YouTubeClient().upload(account, upload)
        return
    with pytest.raises(PlatformError) as failed:
        youtube.YouTubeClient().upload(account, upload)
    assert failed.value.detail == message
    assert platforms.requests(UPLOADS) == []


def test_a_scheduled_post_is_private_until_its_time_without_a_mismatch() -> None:
    video = {"status": {"uploadStatus": "processed", "privacyStatus": "private", "publishAt": "2026-12-01T11:00:00Z"}}
    assert "visibility_mismatch" not in youtube.video_check(video, "public")
    locked = youtube.video_check({"status": {"uploadStatus": "processed", "privacyStatus": "private"}}, "public", True)
    assert locked["visibility_note"] == youtube.PRIVACY_LOCKED
