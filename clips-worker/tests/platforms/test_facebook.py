from __future__ import annotations

import os
from pathlib import Path

import pytest

from kelo_clips.platforms import facebook
from kelo_clips.platforms.base import Account, Posting, Upload
from kelo_clips.platforms.errors import PlatformError
from platform_fake import PlatformFake, Reply

REELS = "graph.facebook.com/{version}/{page_id}/video_reels"
PAGE = "1000000000001"


@pytest.fixture
def account(platforms: PlatformFake) -> Account:
    token = platforms.issue_token("facebook", "page", page=PAGE)
    return Account("facebook", token, {"page_id": PAGE, "account": "Fake Creator Page"})


def client(duration: float = 30.0, width: int = 1080, height: int = 1920) -> facebook.FacebookClient:
    video = {"codec_type": "video", "width": width, "height": height}
    return facebook.FacebookClient(probe=lambda _path: {"format": {"duration": str(duration)}, "streams": [video]})


def clip(tmp_path: Path, size: int = 3 << 20) -> Path:
    path = tmp_path / "clip_01.mp4"
    path.write_bytes(os.urandom(size))
    return path


def uploads(platforms: PlatformFake) -> list:
    return [r for r in platforms.requests() if "video-upload" in r.path or "example" in r.path]


def test_reel_start_upload_finish(platforms: PlatformFake, account: Account, tmp_path: Path) -> None:
    path = clip(tmp_path)
    receipt = client().upload(account, Upload(path, title="x" * 150, caption="Caption"))
    (video,) = platforms.facebook_videos.values()
    assert video["data"] == path.read_bytes()
    assert {k: video["finished"][k] for k in ("upload_phase", "video_state", "title", "description")} == {
        "upload_phase": "finish",
        "video_state": "PUBLISHED",
        "title": "x" * 100,
        "description": "Caption",
    }
    (sent,) = uploads(platforms)
    assert sent.header("Content-Type") == "application/octet-stream" and sent.header("offset") == "0"
    assert receipt == {
        "id": receipt["id"],
        "status": "submitted for Facebook processing",
        "page": "Fake Creator Page",
        "page_id": PAGE,
    }


@pytest.mark.parametrize(
    "upload_url",
    [
        "https://rupload.facebook.com.example.net/video-upload/v24.0/1",
        "https://rupload.facebook.com:8443/video-upload/v24.0/1",
        "http://rupload.facebook.com/video-upload/v24.0/1",
        "https://someone@rupload.facebook.com/video-upload/v24.0/1",
        "rupload.facebook.com/video-upload/v24.0/1",
    ],
)
def test_a_foreign_upload_address_is_refused_before_any_byte(
    platforms: PlatformFake, account: Account, tmp_path: Path, upload_url: str
) -> None:
    platforms.script("POST", REELS, Reply(body={"video_id": "1", "upload_url": upload_url}))
    with pytest.raises(PlatformError) as failed:
        client().upload(account, Upload(clip(tmp_path)))
    assert failed.value.detail == "Facebook did not return a trusted upload endpoint."
    assert uploads(platforms) == []


@pytest.mark.parametrize(
    "duration, width, height, message",
    [
        (2.9, 1080, 1920, facebook.BAD_DURATION),
        (3, 1080, 1920, None),
        (75, 1080, 1920, None),
        (90, 1080, 1920, None),
        (90.1, 1080, 1920, facebook.BAD_DURATION),
        (30, 1080, 1080, facebook.BAD_SHAPE),
        (30, 480, 854, facebook.BAD_SHAPE),
        (30, 540, 960, None),
    ],
)
def test_reel_shape(duration: float, width: int, height: int, message: str | None) -> None:
    if message is None:
        facebook.check_reel_shape(duration, width, height)
    else:
        with pytest.raises(PlatformError, match=f"^{message}$"):
            facebook.check_reel_shape(duration, width, height)


@pytest.mark.parametrize(
    "failure, message",
    [
        ("refused", facebook.UPLOAD_NOT_CONFIRMED),
        ("dropped", facebook.UPLOAD_NOT_CONFIRMED),
        ("unfinished", facebook.NOT_SUBMITTED),
    ],
)
def test_unconfirmed_steps(
    platforms: PlatformFake, account: Account, tmp_path: Path, failure: str, message: str
) -> None:
    upload = "rupload.facebook.com/video-upload/{version}/{video_id}"
    if failure == "refused":
        platforms.script("POST", upload, Reply(body={"success": False}))
    elif failure == "dropped":
        platforms.cut("POST", upload, after=1 << 20)
    else:
        platforms.facebook_videos.clear()
        platforms.script(
            "POST",
            REELS,
            Reply(body={"video_id": "5", "upload_url": "https://rupload.facebook.com/video-upload/v24.0/5"}),
        )
        platforms.script("POST", upload, Reply(body={"success": True}))
        platforms.script("POST", REELS, Reply(body={"success": False}))
    with pytest.raises(PlatformError) as failed:
        client().upload(account, Upload(clip(tmp_path)))
    assert failed.value.detail == message
    assert len(uploads(platforms)) == 1


@pytest.mark.parametrize(
    "video, state",
    [
        ({"status": {"video_status": "error"}, "published": False}, "failed"),
        ({"status": {"video_status": "ready"}, "published": True}, "published"),
        ({"status": {"video_status": "ready"}, "published": False}, "processing"),
    ],
)
def test_status_checks(platforms: PlatformFake, account: Account, tmp_path: Path, video: dict, state: str) -> None:
    receipt = client().upload(account, Upload(clip(tmp_path, 100)))
    platforms.facebook_videos[receipt["id"]].update(video)
    postings = [Posting("mine", receipt), Posting("other page", {**receipt, "page_id": "999"})]
    results = client().verify(account, postings)
    assert results["mine"]["state"] == state and results["mine"]["verified"] is True
    assert results["other page"]["message"] == (
        "Could not verify this post. Reconnect the original account and check again. Your local clip is preserved."
    )
    assert client().verify(None, postings[:1])["mine"]["state"] == "unavailable"
