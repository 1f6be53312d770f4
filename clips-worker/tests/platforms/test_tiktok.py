from __future__ import annotations

import os
from pathlib import Path

import pytest

from kelo_clips.platforms import tiktok
from kelo_clips.platforms.base import Account, Posting, TikTokSettings, Upload
from kelo_clips.platforms.errors import PlatformError
from platform_fake import PlatformFake, Reply

MIB = 1 << 20
INIT = "open.tiktokapis.com/v2/post/publish/video/init/"
CHUNKS = "open-upload.tiktokapis.com/video/"


@pytest.fixture
def account(platforms: PlatformFake) -> Account:
    token = platforms.issue_token("tiktok", open_id=platforms.tiktok_open_id)
    return Account("tiktok", token, {"open_id": platforms.tiktok_open_id})


def client(duration: float = 30.0) -> tiktok.TikTokClient:
    return tiktok.TikTokClient(probe=lambda _path: {"format": {"duration": str(duration)}})


def clip(tmp_path: Path, size: int) -> Path:
    path = tmp_path / "clip_01.mp4"
    path.write_bytes(os.urandom(size))
    return path


@pytest.mark.parametrize(
    "size, expected",
    [
        (1, [(0, 1)]),
        (5 * MIB, [(0, 5 * MIB)]),
        (10 * MIB, [(0, 10 * MIB)]),
        (20 * MIB - 1, [(0, 20 * MIB - 1)]),
        (20 * MIB, [(0, 10 * MIB), (10 * MIB, 10 * MIB)]),
        (25 * MIB, [(0, 10 * MIB), (10 * MIB, 15 * MIB)]),
    ],
)
def test_chunks(size: int, expected: list[tuple[int, int]]) -> None:
    assert tiktok.chunks(size) == expected


def test_a_25_mib_file_goes_as_two_ordered_chunks(platforms: PlatformFake, account: Account, tmp_path: Path) -> None:
    path = clip(tmp_path, 25 * MIB)
    caption = "🎬 " + "t" * 1997  # 2,000 characters, 2,001 UTF-16 units: sent whole
    upload = Upload(path, title=caption, visibility="SELF_ONLY", cover_ms=1500)
    receipt = client().upload(account, upload)
    (init,) = platforms.requests(INIT)
    assert init.json() == {
        "post_info": {
            "title": caption,
            "privacy_level": "SELF_ONLY",
            "disable_comment": True,
            "disable_duet": True,
            "disable_stitch": True,
            "brand_content_toggle": False,
            "brand_organic_toggle": False,
            "video_cover_timestamp_ms": 1500,
        },
        "source_info": {
            "source": "FILE_UPLOAD",
            "video_size": 25 * MIB,
            "chunk_size": 10 * MIB,
            "total_chunk_count": 2,
        },
    }
    (sent,) = platforms.tiktok_uploads.values()
    assert sent["chunks"] == [(0, 10 * MIB - 1, 10 * MIB), (10 * MIB, 25 * MIB - 1, 15 * MIB)]
    assert bytes(sent["data"]) == path.read_bytes()
    assert receipt == {
        "publish_id": sent["publish_id"],
        "status": "submitted for TikTok processing",
        "privacy": "SELF_ONLY",
        "account_id": platforms.tiktok_open_id,
    }


@pytest.mark.parametrize(
    "privacy, duration, creator, init_reply, message",
    [
        ("EVERYONE", 30, {}, None, "Invalid TikTok privacy choice."),
        ("FOLLOWER_OF_CREATOR", 30, {}, None,
         "This account did not offer the selected privacy option: PUBLIC_TO_EVERYONE, SELF_ONLY"),
        ("SELF_ONLY", 30, {"max_video_post_duration_sec": 0}, None, tiktok.NO_CONSTRAINTS),
        ("SELF_ONLY", 60.6, {"max_video_post_duration_sec": 60}, None,
         "The TikTok account permits only 60-second videos. Choose a shorter clip."),
        ("SELF_ONLY", 60.1, {"max_video_post_duration_sec": 59.5}, None,
         "The TikTok account permits only 59.5-second videos. Choose a shorter clip."),
        ("SELF_ONLY", 30, {}, "https://upload.tiktokapis.example.net/video/?upload_id=1", tiktok.UNTRUSTED_UPLOAD),
        ("SELF_ONLY", 30, {}, "http://open-upload.tiktokapis.com/video/?upload_id=1", tiktok.UNTRUSTED_UPLOAD),
        ("SELF_ONLY", 30, {}, "https://open-upload.tiktokapis.com:8443/video/?upload_id=1", tiktok.UNTRUSTED_UPLOAD),
    ],
)  # fmt: skip
def test_refused_before_any_byte_is_sent(
    platforms: PlatformFake,
    account: Account,
    tmp_path: Path,
    privacy: str,
    duration: float,
    creator: dict,
    init_reply: str | None,
    message: str,
) -> None:
    platforms.tiktok_creator.update(creator)
    if init_reply:
        body = {"data": {"publish_id": "p", "upload_url": init_reply}, "error": {"code": "ok"}}
        platforms.script("POST", INIT, Reply(body=body))
    with pytest.raises(PlatformError) as failed:
        client(duration).upload(account, Upload(clip(tmp_path, 1000), visibility=privacy))
    assert failed.value.detail == message
    assert not [r for r in platforms.requests() if r.method == "PUT"]


@pytest.mark.parametrize(
    "failure, message",
    [
        ("status", "TikTok upload failed, HTTP 500. Inspect TikTok account before retry."),
        ("dropped", "TikTok upload was interrupted. Inspect TikTok account before retry."),
    ],
)
def test_a_failed_chunk_ends_the_upload(
    platforms: PlatformFake, account: Account, tmp_path: Path, failure: str, message: str
) -> None:
    if failure == "status":
        platforms.script("PUT", CHUNKS, Reply(status=500, body={"error": {"code": "internal_error"}}))
    else:
        platforms.cut("PUT", CHUNKS, after=MIB)
    with pytest.raises(PlatformError) as failed:
        client().upload(account, Upload(clip(tmp_path, 21 * MIB), visibility="SELF_ONLY"))
    assert failed.value.detail == message
    assert len(platforms.requests(CHUNKS)) == 1


@pytest.mark.parametrize(
    "status, state",
    [("PUBLISH_COMPLETE", "published"), ("FAILED", "failed"), ("PROCESSING_UPLOAD", "processing")],
)
def test_status_checks(platforms: PlatformFake, account: Account, tmp_path: Path, status: str, state: str) -> None:
    receipt = client().upload(account, Upload(clip(tmp_path, 100), visibility="SELF_ONLY"))
    platforms.tiktok_status[receipt["publish_id"]] = status
    postings = [
        Posting("mine", receipt),
        Posting("other", {**receipt, "account_id": "someone-else"}),
        Posting("unsent", {"status": "submitted for TikTok processing"}),
    ]
    results = client().verify(account, postings)
    assert (results["mine"]["verified"], results["mine"]["state"]) == (True, state)
    assert results["other"]["state"] == "unavailable" and "unsent" not in results


@pytest.mark.parametrize(
    "settings, creator, sent",
    [
        (TikTokSettings(music_confirmed=True), {},
         {"disable_comment": True, "disable_duet": True, "disable_stitch": True,
          "brand_content_toggle": False, "brand_organic_toggle": False}),
        (TikTokSettings(True, True, True, your_brand=True, music_confirmed=True), {},
         {"disable_comment": False, "disable_duet": False, "disable_stitch": False,
          "brand_content_toggle": False, "brand_organic_toggle": True}),
        # A setting the creator turned off in TikTok is sent off whatever was chosen.
        (TikTokSettings(True, True, True, your_brand=True, branded_content=True, music_confirmed=True),
         {"duet_disabled": True, "stitch_disabled": True},
         {"disable_comment": False, "disable_duet": True, "disable_stitch": True,
          "brand_content_toggle": True, "brand_organic_toggle": True}),
    ],
)  # fmt: skip
def test_the_persons_settings_are_sent(
    platforms: PlatformFake, account: Account, tmp_path: Path, settings: TikTokSettings, creator: dict, sent: dict
) -> None:
    platforms.tiktok_creator.update(creator)
    upload = Upload(clip(tmp_path, 100), title="Caption", visibility="PUBLIC_TO_EVERYONE", tiktok=settings)
    client().upload(account, upload)
    (init,) = platforms.requests(INIT)
    post_info = init.json()["post_info"]
    assert {k: post_info[k] for k in sent} == sent


@pytest.mark.parametrize(
    "privacy, settings, caption, options, message",
    [
        ("SELF_ONLY", TikTokSettings(branded_content=True, music_confirmed=True), "c", None, tiktok.BRANDED_PRIVATE),
        ("SELF_ONLY", TikTokSettings(), "c", None, tiktok.NO_MUSIC_CONSENT),
        ("SELF_ONLY", TikTokSettings(music_confirmed=True), "😀" * 1101, None, tiktok.CAPTION_TOO_LONG),
        ("PUBLIC_TO_EVERYONE", TikTokSettings(music_confirmed=True), "c", ["SELF_ONLY"], tiktok.UNAUDITED),
    ],
)  # fmt: skip
def test_refused_by_tiktoks_rules_before_any_post(
    platforms: PlatformFake,
    account: Account,
    tmp_path: Path,
    privacy: str,
    settings: TikTokSettings,
    caption: str,
    options: list | None,
    message: str,
) -> None:
    if options is not None:
        platforms.tiktok_creator["privacy_level_options"] = options
    with pytest.raises(PlatformError) as failed:
        client().upload(account, Upload(clip(tmp_path, 100), title=caption, visibility=privacy, tiktok=settings))
    assert failed.value.detail == message
    assert platforms.requests(INIT) == []


def test_shared_texts() -> None:
    assert (tiktok.utf16_length("a😀é"), tiktok.utf16_length("t" * 2200)) == (4, 2200)
    assert tiktok.interaction_defaults({"comment_disabled": True, "duet_disabled": False}) == {
        "comment": {"disabled": True},
        "duet": {"disabled": False},
        "stitch": {"disabled": False},
    }
    cases = [(False, False), (True, False), (False, True), (True, True)]
    consent = [tiktok.CONSENT[tiktok.commercial_case(*case)] for case in cases]
    assert consent == [tiktok.MUSIC_CONSENT, tiktok.MUSIC_CONSENT, tiktok.BRANDED_CONSENT, tiktok.BRANDED_CONSENT]
