"""Whole deliveries against the rules a creator's own, new developer app
meets on the platforms: an unaudited TikTok app, an unverified Google Cloud
project, refresh tokens that ended, Facebook's Reels limits and Instagram's
container subcodes."""

from __future__ import annotations

import json
import subprocess
import time
from pathlib import Path
from typing import Any

import pytest

from kelo_clips.accounts import connection_settings
from kelo_clips.core.clock import iso_utc
from kelo_clips.platforms import facebook, instagram, tiktok, youtube
from studio import Studio, insert_posting

INIT = "open.tiktokapis.com/v2/post/publish/video/init/"
PAGE = "1000000000001"
APPS = {
    "youtube": {"client_id": "77-fake.apps.googleusercontent.com", "client_secret": "yt-app-secret-0001"},
    "tiktok": {"client_id": "tt-client-key", "client_secret": "tt-app-secret-0001"},
}


def deliver(studio: Studio, platform: str, post_id: str = "7" * 20, **fields: Any) -> dict[str, Any]:
    insert_posting(studio, post_id, studio.clip(), platform, iso_utc(), "approved", **fields)
    studio.state.publishing.deliver(post_id)
    return studio.posting(post_id)


@pytest.mark.parametrize(
    "privacy, private_account, status, error",
    [
        ("SELF_ONLY", True, "submitted", None),
        ("PUBLIC_TO_EVERYONE", True, "needs_review", tiktok.UNAUDITED),
        ("SELF_ONLY", False, "needs_review",
         tiktok.INIT_REFUSALS["unaudited_client_can_only_post_to_private_accounts"]),
    ],
)  # fmt: skip
def test_an_unaudited_tiktok_app_posts_only_me_on_a_private_account(
    studio: Studio, privacy: str, private_account: bool, status: str, error: str | None
) -> None:
    studio.connect("tiktok")
    studio.fake.set_mode("tiktok_unaudited")
    studio.fake.tiktok_private_account = private_account
    row = deliver(studio, "tiktok", visibility=privacy)
    assert (row["status"], row["error"]) == (status, error)
    if status == "submitted":
        (init,) = studio.fake.requests(INIT)
        assert init.json()["post_info"]["privacy_level"] == "SELF_ONLY"
        assert json.loads(row["remote_json"])["privacy"] == "SELF_ONLY"


def test_an_unverified_youtube_project_keeps_the_post_private_and_says_why(studio: Studio) -> None:
    studio.connect("youtube")
    studio.fake.set_mode("youtube_unverified")
    row = deliver(studio, "youtube", visibility="public")
    receipt = json.loads(row["remote_json"])
    assert row["status"] == "submitted"
    assert (receipt["requested_visibility"], receipt["visibility"], receipt["privacy_locked"]) == (
        "public",
        "private",
        True,
    )
    assert receipt["privacy_note"] == youtube.PRIVACY_LOCKED

    video = studio.fake.youtube_videos[receipt["id"]]
    video["status"]["uploadStatus"] = "processed"
    studio.post("/api/publishing/refresh")
    (check,) = studio.rows("SELECT result_json FROM publishing_checks")
    result = json.loads(check["result_json"])
    assert (result["state"], result["visibility_mismatch"], result["visibility_note"]) == (
        "private",
        True,
        youtube.PRIVACY_LOCKED,
    )


@pytest.mark.parametrize(
    "platform, sentence",
    [("youtube", "Reconnect YouTube in Accounts."), ("tiktok", "Reconnect TikTok in Accounts.")],
)
def test_an_ended_refresh_token_asks_for_a_reconnect(studio: Studio, platform: str, sentence: str) -> None:
    app = APPS[platform]
    connection_settings.save(studio.state.vault, platform, app)
    studio.fake.register_app(platform, app["client_id"], app["client_secret"])
    record = studio.connect(platform)
    studio.state.vault.save(platform, {**record, "saved_at": int(time.time()) - 90_000})
    studio.fake.set_mode("refresh_expired")
    row = deliver(studio, platform, visibility={"youtube": "public", "tiktok": "SELF_ONLY"}[platform])
    assert (row["status"], row["error"]) == ("needs_review", sentence)
    account = studio.get("/api/status").json()["platforms"][platform]
    assert (account["connected"], account["needs_reconnect"]) == (True, True)


@pytest.fixture(scope="module")
def reels(tmp_path_factory: pytest.TempPathFactory) -> dict[int, bytes]:
    """Vertical 540 × 960 videos of a few lengths, one frame a second."""
    folder = tmp_path_factory.mktemp("reels")
    made: dict[int, bytes] = {}
    for seconds in (75, 91):
        path = folder / f"{seconds}.mp4"
        subprocess.run(
            ["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=540x960:r=1",
             "-t", str(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", str(path)],
            check=True,
        )  # fmt: skip
        made[seconds] = path.read_bytes()
    return made


@pytest.mark.parametrize(
    "seconds, published_today, status, error",
    [
        (75, 0, "submitted", None),
        (91, 0, "needs_review", facebook.BAD_DURATION),
        (75, 29, "submitted", None),
        (75, 30, "needs_review", facebook.DAILY_LIMIT),
    ],
)
def test_facebook_reels_limits(
    studio: Studio, reels: dict[int, bytes], seconds: int, published_today: int, status: str, error: str | None
) -> None:
    studio.connect("facebook")
    now = time.time()
    studio.fake.facebook_published[PAGE] = [now - 3600] * published_today + [now - 90_000] * 5
    job_id, filename = studio.clip()
    Path(studio.output / job_id / filename).write_bytes(reels[seconds])
    insert_posting(studio, "8" * 20, (job_id, filename), "facebook", iso_utc(), "approved")
    studio.state.publishing.deliver("8" * 20)
    row = studio.posting("8" * 20)
    assert (row["status"], row["error"]) == (status, error)
    if error == facebook.BAD_DURATION:
        assert studio.fake.facebook_videos == {}, "refused before any byte was sent"


@pytest.mark.parametrize(
    "subcode, sentence",
    [
        (2207026, instagram.FORMAT_REJECTED),
        (2207042, "This Instagram account reached its daily publishing limit. Try again tomorrow."),
        (2207099, instagram.NOT_PROCESSED),
    ],
)
def test_an_instagram_container_error_is_told_by_its_subcode(studio: Studio, subcode: int, sentence: str) -> None:
    studio.connect("instagram")
    studio.fake.instagram_failures.append(subcode)
    # Delivery reads the new container's state at once.
    row = deliver(studio, "instagram")
    assert (row["status"], row["error"]) == ("needs_review", sentence)
