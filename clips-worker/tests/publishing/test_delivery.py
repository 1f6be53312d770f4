"""Delivery: claiming one posting at a time, sending it once, and what
follows: verification, Instagram's second step, automatic removal."""

from __future__ import annotations

import json
from datetime import UTC, datetime, timedelta
from typing import Any

import pytest

from kelo_clips.core.clock import iso_utc, parse_instant
from kelo_clips.platforms import youtube
from platform_fake import Reply
from studio import Studio, insert_posting, post, wait_for

UPLOADS = "www.googleapis.com/upload/youtube/v3/videos"
NOW = datetime(2026, 10, 31, 10, 0, tzinfo=UTC)


class Ticks:
    def __init__(self) -> None:
        self.value = 1000.0

    def __call__(self) -> float:
        return self.value


def queue_item(studio: Studio, post_id: str) -> dict[str, Any]:
    (item,) = [i for i in studio.get("/api/queue").json() if i["id"] == post_id]
    return item


def test_publish_now_is_sent_once_verified_and_its_clip_removed(studio: Studio) -> None:
    studio.connect("youtube")
    job_id, filename = studio.clip(size=3 << 20)
    reply = studio.post("/api/publish", post((job_id, filename)))
    assert reply.json() == {
        "id": reply.json()["id"],
        "status": "queued",
        "note": "Queued for delivery. Files transfer one at a time; check Publishing for confirmation.",
    }
    post_id = reply.json()["id"]
    row = studio.wait_status(post_id, "submitted")
    receipt = json.loads(row["remote_json"])
    assert (receipt["requested_visibility"], len(studio.fake.youtube_sessions)) == ("public", 1)
    (start,) = studio.fake.requests(UPLOADS, "POST")
    assert start.json()["snippet"]["title"] == "A title"

    # The pass after the delivery checked it: accepted, processing; the clip stays.
    item = wait_for(lambda: (i := queue_item(studio, post_id))["delivery"]["state"] == "processing" and i)
    assert item["local_copy"] == "pending_delivery"
    assert item["delivery"]["url"] == f"https://www.youtube.com/watch?v={receipt['id']}"
    assert item["delivery"]["studio_url"] == f"https://studio.youtube.com/video/{receipt['id']}/edit"

    video = studio.fake.youtube_videos[receipt["id"]]
    video["status"]["uploadStatus"] = "processed"
    video["processingDetails"]["processingStatus"] = "succeeded"
    refreshed = studio.post("/api/publishing/refresh").json()
    assert refreshed["cached"] is False and set(refreshed["platforms"]) == {
        "youtube",
        "instagram",
        "facebook",
        "tiktok",
    }
    item = queue_item(studio, post_id)
    assert (item["delivery"]["state"], item["delivery"]["verified"], item["local_copy"]) == ("public", True, "removed")
    folder = studio.output / job_id
    assert not (folder / filename).exists() and not (folder / "clip_01.ass").exists()
    assert (folder / "manifest.json").exists()
    (cleanup,) = studio.rows("SELECT * FROM clip_cleanup")
    assert cleanup["freed_bytes"] == (3 << 20) + len("[Script Info]\n")
    assert studio.post("/api/publishing/refresh").json()["cached"] is True
    assert len(studio.fake.youtube_sessions) == 1


@pytest.mark.parametrize(
    "failure, error",
    [
        (
            ("script", Reply(status=500, body={"error": {"code": 500, "message": "Backend Error"}})),
            "Provider returned HTTP 500: Backend Error",
        ),
        (("cut", 1024), youtube.NOT_CONFIRMED),
    ],
)
def test_a_failed_upload_needs_review_and_is_never_sent_again(
    studio: Studio, failure: tuple[str, Any], error: str
) -> None:
    studio.connect("youtube")
    kind, value = failure
    if kind == "script":
        studio.fake.script("PUT", UPLOADS, value)
    else:
        studio.fake.cut("PUT", UPLOADS, value)
    post_id = studio.post("/api/publish", post(studio.clip())).json()["id"]
    row = studio.wait_status(post_id, "needs_review")
    assert row["error"] == error
    studio.state.publishing.tick()
    studio.state.publishing.tick()
    assert len(studio.fake.requests(UPLOADS, "POST")) == 1
    delivery = queue_item(studio, post_id)["delivery"]
    assert delivery == {
        "state": "needs_review",
        "label": "Submission uncertain · Review required",
        "message": error,
        "verified": False,
    }


@pytest.mark.parametrize(
    "scheduled, others, claimed, moved_to",
    [
        (NOW, [], True, None),
        # Not due yet; nor is a public post too close to its time for YouTube to schedule it.
        ((NOW + timedelta(minutes=10), "private"), [], False, None),
        (NOW + timedelta(minutes=5), [], False, None),
        # A public YouTube post is sent ahead for YouTube to publish at its time, which is its slot;
        # its place was checked when it was approved, so a recent delivery does not move it.
        (NOW + timedelta(minutes=10), [], True, None),
        (NOW + timedelta(hours=3), [("youtube", "submitted", NOW - timedelta(minutes=30))], True, None),
        # One file at a time, whatever the platform.
        (NOW, [("tiktok", "sending", None)], False, None),
        # Due 30 minutes after this platform's last delivery began: moved to 90 minutes after it.
        (NOW, [("youtube", "submitted", NOW - timedelta(minutes=30))], False, NOW + timedelta(minutes=60)),
        # ... and past another post already planned then.
        (
            NOW,
            [("youtube", "submitted", NOW - timedelta(minutes=30)), ("youtube", "approved", None)],
            False,
            NOW + timedelta(minutes=150),
        ),
        (NOW, [("youtube", "submitted", NOW - timedelta(minutes=91))], True, None),
        (NOW, [("facebook", "submitted", NOW - timedelta(minutes=10))], True, None),
    ],
)
def test_claiming_a_posting(
    studio: Studio, scheduled: Any, others: list[tuple[str, str, datetime | None]], claimed: bool, moved_to: Any
) -> None:
    scheduled, visibility = scheduled if isinstance(scheduled, tuple) else (scheduled, "public")
    publishing = studio.state.publishing
    publishing.now = lambda: NOW
    clip = studio.clip()
    for number, (platform, status, started) in enumerate(others):
        other_id = f"{number:020d}"
        when = NOW + timedelta(minutes=60) if status == "approved" else NOW - timedelta(hours=5)
        insert_posting(
            studio, other_id, studio.clip(number=number + 2, job_id=clip[0]), platform, iso_utc(when), status
        )
        if started:
            studio.execute("INSERT INTO delivery_slots VALUES (?, ?, ?)", other_id, platform, iso_utc(started))
    insert_posting(studio, "9" * 20, clip, "youtube", iso_utc(scheduled), "approved", visibility=visibility)
    # Not connected: a claimed posting fails right after its claim, before any transfer.
    publishing.deliver("9" * 20)
    row = studio.posting("9" * 20)
    slot = studio.rows("SELECT started_at FROM delivery_slots WHERE post_id = ?", "9" * 20)
    if claimed:
        assert (row["status"], row["error"]) == ("needs_review", "Connect your YouTube account first.")
        assert slot == [{"started_at": iso_utc(max(NOW, scheduled))}]
    else:
        assert (row["status"], slot) == ("approved", [])
        assert row["scheduled_at"] == iso_utc(moved_to or scheduled)


def test_the_loop_delivers_the_earliest_due_post(studio: Studio) -> None:
    publishing = studio.state.publishing
    publishing.now = lambda: NOW
    clip = studio.clip()
    insert_posting(studio, "1" * 20, clip, "youtube", iso_utc(NOW - timedelta(minutes=1)), "approved")
    insert_posting(studio, "2" * 20, studio.clip(), "tiktok", iso_utc(NOW - timedelta(minutes=5)), "approved")
    insert_posting(studio, "3" * 20, studio.clip(), "facebook", iso_utc(NOW + timedelta(minutes=1)), "approved")
    publishing.tick()
    statuses = {r["id"][0]: r["status"] for r in studio.rows("SELECT id, status FROM postings")}
    assert statuses == {"1": "approved", "2": "needs_review", "3": "approved"}


CONTAINER = "17900000000000077"


@pytest.mark.parametrize(
    "container, publish_reply, status, check",
    [
        (
            {"status_code": "FINISHED", "status": "Finished"},
            None,
            "submitted",
            ("published", "Published · Confirmed", "Instagram confirmed Reel publication."),
        ),
        (
            {"status_code": "IN_PROGRESS", "status": "In progress"},
            None,
            "submitted",
            (
                "processing",
                "Instagram processing",
                "Waiting for Instagram to finish. No second upload will be created.",
            ),
        ),
        (
            {"status_code": "PUBLISHED", "status": "Published"},
            None,
            "submitted",
            ("published", "Published · Confirmed", "Instagram confirmed this container is published."),
        ),
        (
            {"status_code": "ERROR", "status": "Error: 2207052"},
            None,
            "needs_review",
            None,
        ),
        (
            {"status_code": "FINISHED", "status": "Finished"},
            Reply(status=400, body={"error": {"code": 9007, "message": "Media not ready"}}),
            "needs_review",
            None,
        ),
    ],
)
def test_advancing_an_instagram_container(
    studio: Studio, container: dict[str, str], publish_reply: Reply | None, status: str, check: Any
) -> None:
    studio.connect("instagram")
    user = str(studio.fake.instagram_user["user_id"])
    studio.fake.instagram_containers[CONTAINER] = {"user": user, "form": {"caption": "C"}, **container}
    if publish_reply is not None:
        studio.fake.script("POST", "graph.instagram.com/{version}/{user_id}/media_publish", publish_reply)
    receipt = {"container_id": CONTAINER, "account_id": user, "status": "processing", "created_at": 1}
    insert_posting(
        studio, "4" * 20, studio.clip(), "instagram", iso_utc(), "submitted", remote_json=json.dumps(receipt)
    )
    studio.state.publishing.maintenance()
    row = studio.posting("4" * 20)
    assert row["status"] == status
    stored = studio.rows("SELECT result_json FROM publishing_checks")
    if check is None:
        assert row["error"] == (
            "Instagram could not download the temporary video. Run Test posting setup to verify storage access."
            if publish_reply is None
            else "Instagram publication was not confirmed. Check the account before retrying; "
            "no automatic duplicate will be sent."
        )
        return
    result = json.loads(stored[0]["result_json"])
    assert (result["state"], result["label"], result["message"], result["verified"]) == (*check, True)
    if check[2] == "Instagram confirmed Reel publication.":
        published = json.loads(row["remote_json"])
        assert published["status"] == "published" and published["id"] in studio.fake.instagram_media


def test_an_instagram_reel_is_staged_contained_and_published(studio: Studio) -> None:
    studio.connect("instagram")
    post_id = studio.post("/api/publish", post(studio.clip(), "instagram")).json()["id"]
    # The pass after the delivery publishes the finished container and lets the staged file go.
    row = wait_for(
        lambda: (p := studio.posting(post_id))["status"] == "submitted" and "id" in json.loads(p["remote_json"]) and p
    )
    assert json.loads(row["remote_json"])["status"] == "published"
    wait_for(lambda: not studio.fake.s3.objects)
    health = studio.get("/api/status").json()["platforms"]["instagram"]["publishing"]
    assert (health["ready"], health["account"]) == (True, "fake.creator")
    studio.delete("/api/accounts/instagram")
    assert "publishing" not in studio.get("/api/status").json()["platforms"]["instagram"]


def youtube_video(studio: Studio, privacy: str) -> str:
    video_id = "vid00000001"
    channel = studio.fake.youtube_channels[0]["id"]
    studio.fake.youtube_videos[video_id] = {
        "id": video_id,
        "snippet": {"channelId": channel, "title": "T"},
        "status": {"uploadStatus": "processed", "privacyStatus": privacy},
        "processingDetails": {"processingStatus": "succeeded"},
    }
    return video_id


@pytest.mark.parametrize(
    "youtube_privacy, tiktok_status, open_draft, copies",
    [
        ("public", "PUBLISH_COMPLETE", False, ("removed", "removed")),
        ("public", "PROCESSING_UPLOAD", False, ("pending_delivery", "pending_delivery")),
        # Reported private after a public request: never counted as confirmed.
        ("private", "PUBLISH_COMPLETE", False, ("saved", "pending_delivery")),
        ("public", "FAILED", False, ("pending_delivery", "saved")),
        # A draft still under review names the clip.
        ("public", "PUBLISH_COMPLETE", True, ("pending_delivery", "pending_delivery")),
    ],
)
def test_a_clip_is_removed_once_every_destination_confirmed(
    studio: Studio, youtube_privacy: str, tiktok_status: str, open_draft: bool, copies: tuple[str, str]
) -> None:
    studio.connect("youtube")
    studio.connect("tiktok")
    clip = studio.clip()
    video_id = youtube_video(studio, youtube_privacy)
    receipt = {"id": video_id, "requested_visibility": "public"}
    insert_posting(studio, "5" * 20, clip, "youtube", iso_utc(), "submitted", remote_json=json.dumps(receipt))
    studio.fake.tiktok_status["pub-1"] = "PROCESSING_UPLOAD"
    tiktok = {"publish_id": "pub-1", "account_id": studio.fake.tiktok_open_id}
    insert_posting(studio, "6" * 20, clip, "tiktok", iso_utc(), "submitted", remote_json=json.dumps(tiktok))
    insert_posting(studio, "7" * 20, clip, "facebook", iso_utc(), "cancelled")
    if open_draft:
        payload = {"id": "d" * 20, "target": "post", "job_id": clip[0], "filename": clip[1], "created_at": iso_utc()}
        studio.execute("INSERT INTO drafts VALUES (?, ?, 1, 'review_required')", "d" * 20, json.dumps(payload))
    ticks = Ticks()
    studio.state.publishing.ticks = ticks

    studio.post("/api/publishing/refresh")
    assert (studio.output / clip[0] / clip[1]).exists()
    first = json.loads(
        studio.rows("SELECT result_json FROM publishing_checks WHERE post_id = ?", "5" * 20)[0]["result_json"]
    )

    studio.fake.tiktok_status["pub-1"] = tiktok_status
    ticks.value += 31
    assert studio.post("/api/publishing/refresh").json()["cached"] is False
    removed = copies == ("removed", "removed")
    assert (studio.output / clip[0] / clip[1]).exists() is not removed
    assert (studio.output / clip[0] / "clip_01.ass").exists() is not removed
    local = {i["platform"]: i["local_copy"] for i in studio.get("/api/queue").json() if i["status"] == "submitted"}
    assert (local["youtube"], local["tiktok"]) == copies
    again = json.loads(
        studio.rows("SELECT result_json FROM publishing_checks WHERE post_id = ?", "5" * 20)[0]["result_json"]
    )
    assert again.get("confirmed_at") == first.get("confirmed_at")
    assert ("confirmed_at" in first) is (youtube_privacy == "public")


@pytest.mark.parametrize(
    "caption, sent",
    [
        # A long caption goes out whole; TikTok counts UTF-16 units, so one past 2,200 is cut.
        ("w" * 2000, "w" * 2000),
        ("\U0001f3ac" * 1101, "\U0001f3ac" * 1100),
    ],
    ids=["2000 characters", "2202 units"],
)
def test_a_tiktok_caption_goes_out_up_to_its_limit(studio: Studio, caption: str, sent: str) -> None:
    studio.connect("tiktok")
    body = post(studio.clip(), "tiktok", caption=caption, visibility="SELF_ONLY") | {
        "tiktok": {"music_confirmed": True}
    }
    post_id = studio.post("/api/publish", body).json()["id"]
    assert studio.wait_status(post_id, "submitted", "needs_review")["status"] == "submitted"
    (init,) = studio.fake.requests("open.tiktokapis.com/v2/post/publish/video/init/", "POST")
    assert init.json()["post_info"]["title"] == sent


def test_a_scheduled_public_youtube_post_is_sent_ahead_for_youtube_to_publish(studio: Studio) -> None:
    studio.connect("youtube")
    when = (datetime.now(UTC) + timedelta(hours=5)).replace(microsecond=0)
    private = studio.post("/api/schedule", post(studio.clip(), scheduled_at=iso_utc(when), visibility="private"))
    ahead = studio.post("/api/schedule", post(studio.clip(), scheduled_at=iso_utc(when + timedelta(hours=2))))
    row = studio.wait_status(ahead.json()["id"], "submitted")
    (start,) = studio.fake.requests(UPLOADS, "POST")
    assert start.json()["status"]["privacyStatus"] == "private"
    assert parse_instant(start.json()["status"]["publishAt"]) == when + timedelta(hours=2)
    # A private post is not published by YouTube: it waits in the queue for its own time.
    assert studio.posting(private.json()["id"])["status"] == "approved"

    # Until its time it shows as scheduled on YouTube and is not checked (it is private on purpose).
    studio.state.publishing.refresh()
    item = queue_item(studio, row["id"])
    assert (item["delivery"]["state"], item["delivery"]["label"], item["privacy"]) == (
        "scheduled_on_platform",
        "Scheduled on YouTube",
        "Public",
    )
    assert studio.rows("SELECT post_id FROM publishing_checks") == []
    assert item["local_copy"] == "pending_delivery"


def test_a_facebook_page_gets_at_most_thirty_reels_a_day(studio: Studio) -> None:
    studio.connect("facebook")
    when = (datetime.now(UTC) + timedelta(days=3)).replace(microsecond=0)
    clip = studio.clip()
    # Thirty Reels in the 22 hours before: the one asked for is 2 hours clear of them, yet over the day's count.
    for number in range(30):
        moment = when - timedelta(hours=24) + timedelta(minutes=5 + number * 44)
        insert_posting(studio, f"{number:020d}", studio.clip(), "facebook", iso_utc(moment), "submitted")
    reply = studio.post("/api/schedule", post(clip, "facebook", scheduled_at=iso_utc(when)))
    assert (reply.status_code, reply.json()["detail"]) == (
        409,
        "Facebook allows 30 Reels a day per Page through its API, and this Page has reached them. Choose a later time.",
    )
    later = studio.post("/api/schedule", post(clip, "facebook", scheduled_at=iso_utc(when + timedelta(minutes=10))))
    assert later.status_code == 200, later.text
