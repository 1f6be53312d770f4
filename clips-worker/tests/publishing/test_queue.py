"""Adding to the queue: the checks of a confirmed post, spacing and
duplicates, batches, cancelling."""

from __future__ import annotations

import sqlite3
from datetime import UTC, datetime, timedelta, timezone
from typing import Any

import pytest
import requests

from kelo_clips.core.clock import iso_utc
from kelo_clips.publishing import views
from studio import Studio, insert_posting, post

NOTE = "Queued for delivery. Files transfer one at a time; check Publishing for confirmation."
# A whole hour some days ahead, so every scheduled time below lies in the future.
BASE = (datetime.now(UTC) + timedelta(days=3)).replace(minute=0, second=0, microsecond=0)


def at(minutes: int) -> str:
    return iso_utc(BASE + timedelta(minutes=minutes))


@pytest.mark.parametrize(
    "platform, fields, status, detail",
    [
        ("vimeo", {}, 400, "Choose YouTube, Instagram, Facebook, or TikTok."),
        ("youtube", {"filename": "clip_99.mp4"}, 404, "Clip not found"),
        ("youtube", {"title": "   "}, 400, "Title and caption are required."),
        ("youtube", {"confirm": "true"}, 400, "Check the publishing consent confirmation first."),
        ("facebook", {}, 400, "Connect your social account first."),
        (
            "youtube",
            {"account": "Another Channel"},
            409,
            "The connected account changed. Reopen publishing and review the destinations again.",
        ),
        (
            "tiktok",
            {"scheduled_at": at(60)},
            400,
            "TikTok requires a fresh, explicit posting confirmation and available privacy choices; use Publish now.",
        ),
        ("youtube", {"visibility": "friends"}, 400, "Choose Public, Unlisted or Private for this YouTube post."),
        # TikTok's privacy is never assumed: the request must name one of TikTok's levels.
        ("tiktok", {}, 400, "Choose who can see this TikTok post."),
        ("tiktok", {"visibility": "public"}, 400, "Choose who can see this TikTok post."),
        (
            "youtube",
            {"scheduled_at": "2020-01-01T10:00:00Z"},
            400,
            "Choose a future date and time with a timezone offset.",
        ),
        (
            "youtube",
            {"scheduled_at": "2099-01-01T10:00:00"},
            400,
            "Choose a future date and time with a timezone offset.",
        ),
        (
            "instagram",
            {},
            400,
            "Instagram sign-in works, but video upload hosting is not configured. No Reel can be sent yet. "
            "Open Instagram App settings → Temporary video storage and save your R2 bucket credentials. "
            "Your clips stay saved until setup is complete. No post was sent.",
        ),
    ],
)
def test_a_post_is_refused_before_anything_is_queued(
    studio: Studio, platform: str, fields: dict[str, Any], status: int, detail: str
) -> None:
    for connected in ("youtube", "tiktok", "instagram"):
        studio.connect(connected)
    studio.state.vault.delete("_instagram_storage")
    clip = studio.clip()
    route = "/api/schedule" if "scheduled_at" in fields else "/api/publish"
    reply = studio.post(route, post(clip, platform, **fields))
    assert (reply.status_code, reply.json()) == (status, {"detail": detail})
    assert studio.rows("SELECT id FROM postings") == []


def test_schedule_stores_the_time_in_utc_and_the_trimmed_texts(studio: Studio) -> None:
    studio.connect("youtube")
    clip = studio.clip()
    local = (BASE + timedelta(hours=1)).astimezone(timezone(timedelta(hours=-5)))
    reply = studio.post("/api/schedule", post(clip, scheduled_at=local.isoformat(), title="t" * 130))
    assert reply.status_code == 200, reply.text
    body = reply.json()
    assert body == {"id": body["id"], "status": "approved", "scheduled_at": at(60)}
    row = studio.posting(body["id"])
    assert (row["title"], row["caption"], row["visibility"], row["scheduled_at"]) == (
        "t" * 100,
        "A caption",
        "public",
        at(60),
    )


@pytest.mark.parametrize(
    "existing, new, conflict",
    [
        # Posts of one platform 30 minutes apart: the next free time is 90 minutes after the first.
        ([("youtube", at(0), "approved", None)], ("youtube", at(30)), ("posting_time", at(90))),
        ([("youtube", at(0), "approved", None)], ("youtube", at(-30)), ("posting_time", at(90))),
        # Each occupied time pushes the candidate on in turn.
        (
            [("youtube", at(0), "approved", None), ("youtube", at(100), "needs_review", None)],
            ("youtube", at(60)),
            ("posting_time", at(190)),
        ),
        ([("youtube", at(0), "approved", None)], ("youtube", at(90)), None),
        ([("youtube", at(0), "cancelled", None)], ("youtube", at(10)), None),
        ([("instagram", at(0), "approved", None)], ("youtube", at(10)), None),
        # A sent post counts from when its delivery began, not from its planned time.
        ([("youtube", at(-600), "submitted", at(20))], ("youtube", at(60)), ("posting_time", at(110))),
    ],
)
def test_spacing_of_posts_per_platform(
    studio: Studio, existing: list[tuple[str, str, str, str | None]], new: tuple[str, str], conflict: Any
) -> None:
    studio.connect("youtube")
    clip = studio.clip()
    for number, (platform, scheduled_at, status, started_at) in enumerate(existing):
        other = studio.clip(number=number + 2, job_id=clip[0])
        insert_posting(studio, f"{number:020d}", other, platform, scheduled_at, status)
        if started_at:
            studio.execute("INSERT INTO delivery_slots VALUES (?, ?, ?)", f"{number:020d}", platform, started_at)
    reply = studio.post("/api/schedule", post(clip, new[0], scheduled_at=new[1]))
    if conflict is None:
        assert reply.status_code == 200, reply.text
        return
    assert reply.status_code == 409
    assert reply.headers["X-Kelo-Conflict"] == conflict[0]
    assert reply.json()["detail"] == (
        "YouTube: this account already has a nearby post. Leave 90 minutes between posts. "
        f"The next available time is {conflict[1]}. Choose automatic timing again or select a later time."
    )


def test_publish_now_soon_after_another_delivery_is_refused(studio: Studio) -> None:
    studio.connect("facebook")
    clip, other = studio.clip(), studio.clip()
    started = datetime.now(UTC) - timedelta(minutes=40)
    insert_posting(studio, "1" * 20, other, "facebook", iso_utc(started), "submitted")
    studio.execute("INSERT INTO delivery_slots VALUES (?, 'facebook', ?)", "1" * 20, iso_utc(started))
    reply = studio.post("/api/publish", post(clip, "facebook"))
    assert reply.status_code == 409 and reply.headers["X-Kelo-Conflict"] == "posting_time"
    assert f"The next available time is {iso_utc(started + timedelta(minutes=90))}." in reply.json()["detail"]
    assert studio.fake.facebook_videos == {}


@pytest.mark.parametrize("status, duplicate", [("approved", True), ("submitted", True), ("needs_review", False)])
def test_a_clip_gets_one_live_post_per_platform(studio: Studio, status: str, duplicate: bool) -> None:
    studio.connect("youtube")
    clip = studio.clip()
    insert_posting(studio, "2" * 20, clip, "youtube", at(-600), status)
    reply = studio.post("/api/schedule", post(clip, scheduled_at=at(600)))
    if duplicate:
        assert reply.status_code == 409 and reply.headers["X-Kelo-Conflict"] == "duplicate_post"
        assert reply.json()["detail"] == (
            "YouTube: this clip already has a queued or submitted post. Check Publishing first."
        )
    else:
        assert reply.status_code == 200


def test_batch_to_four_platforms_is_all_or_nothing(studio: Studio) -> None:
    for platform in ("youtube", "instagram", "facebook", "tiktok"):
        studio.connect(platform)
    clip = studio.clip()
    accounts = {p: v["account"] for p, v in studio.get("/api/status").json()["platforms"].items()}
    times = {"youtube": at(60), "instagram": at(60), "facebook": at(60), "tiktok": ""}  # TikTok: now
    privacy = {"tiktok": "PUBLIC_TO_EVERYONE", "youtube": "unlisted"}
    settings = {"tiktok": {"music_confirmed": True}}
    # The review's one confirmation covers each destination.
    body = {
        "confirm": True,
        "posts": [
            {
                k: v
                for k, v in post(clip, p, account=accounts[p], scheduled_at=t, visibility=privacy.get(p)).items()
                if k != "confirm"
            }
            | ({"tiktok": settings[p]} if p in settings else {})
            for p, t in times.items()
        ],
    }

    # Instagram cannot post yet: nothing of the review is queued.
    studio.state.vault.delete("_instagram_storage")
    refused = studio.post("/api/posts/batch", body)
    assert refused.status_code == 400 and refused.json()["detail"].endswith("No post was sent.")
    assert studio.rows("SELECT id FROM postings") == []

    studio.connect("instagram")
    queued = studio.post("/api/posts/batch", body)
    assert queued.status_code == 200, queued.text
    reply = queued.json()
    assert reply["note"] == (
        "All selected destinations are queued. Files transfer one at a time; check Publishing for confirmation."
    )
    assert [(p["platform"], p["scheduled_at"] == at(60)) for p in reply["posts"]] == [
        ("youtube", True),
        ("instagram", True),
        ("facebook", True),
        ("tiktok", False),
    ]
    # The destination that is due now is delivered at once; the others wait for their time.
    studio.wait_status(reply["posts"][3]["id"], "submitted")
    assert [r["status"] for r in studio.rows("SELECT status FROM postings WHERE platform != 'tiktok'")] == [
        "approved"
    ] * 3

    # A conflict on one destination refuses them all.
    again = studio.post("/api/posts/batch", body)
    assert again.status_code == 409 and again.headers["X-Kelo-Conflict"] == "duplicate_post"
    assert len(studio.rows("SELECT id FROM postings")) == 4
    assert len(studio.fake.tiktok_uploads) == 1


@pytest.mark.parametrize(
    "body, status, detail",
    [
        ("not json", 400, "Invalid publishing review."),
        ({"posts": []}, 400, "Review and confirm every selected destination first."),
        ({"confirm": True, "posts": []}, 400, "Choose between one and four connected destinations."),
        ({"confirm": True, "posts": ["youtube"]}, 400, "Choose between one and four connected destinations."),
        (
            {"confirm": True, "posts": [{"platform": "youtube"}] * 5},
            400,
            "Choose between one and four connected destinations.",
        ),
        (
            {"confirm": True, "posts": [{"platform": "youtube"}, {"platform": "youtube"}]},
            400,
            "Each platform can be selected only once.",
        ),
        ({"confirm": True, "posts": [{"platform": "myspace"}]}, 400, "Each platform can be selected only once."),
        (
            {"confirm": True, "posts": [{"platform": "youtube", "job_id": "a"}, {"platform": "tiktok", "job_id": "b"}]},
            400,
            "A publishing review must contain one clip.",
        ),
        (
            {"confirm": True, "posts": [{"platform": "youtube"}]},
            400,
            "Review the connected account for each destination.",
        ),
        (
            {"confirm": True, "posts": [{"platform": "youtube", "caption": "x" * 40_000}]},
            413,
            "The publishing review is too large.",
        ),
    ],
)
def test_batch_review_shape(studio: Studio, body: Any, status: int, detail: str) -> None:
    reply = (
        studio.post("/api/posts/batch", data=body) if isinstance(body, str) else studio.post("/api/posts/batch", body)
    )
    assert (reply.status_code, reply.json()) == (status, {"detail": detail})


@pytest.mark.parametrize("status, cancelled", [("approved", True), ("sending", False), ("submitted", False)])
def test_cancel_only_what_has_not_started(studio: Studio, status: str, cancelled: bool) -> None:
    insert_posting(studio, "3" * 20, studio.clip(), "youtube", at(60), status)
    reply = studio.post(f"/api/queue/{'3' * 20}/cancel")
    if cancelled:
        assert reply.json() == {"cancelled": True}
        assert studio.posting("3" * 20)["status"] == "cancelled"
    else:
        assert (reply.status_code, reply.json()) == (
            409,
            {"detail": "Could not cancel; the job may have started sending already."},
        )
        assert studio.posting("3" * 20)["status"] == status


def test_the_queue_reads_without_the_token_and_fails_with_a_fixed_sentence(
    studio: Studio, monkeypatch: pytest.MonkeyPatch
) -> None:
    insert_posting(studio, "4" * 20, studio.clip(), "youtube", at(60), "approved")
    reply = requests.get(studio.worker.url + "/api/queue", timeout=10)
    assert [item["id"] for item in reply.json()] == ["4" * 20]

    def broken(*_args: Any) -> None:
        raise sqlite3.OperationalError("unable to open https://h/x?access_token=secret-1")

    monkeypatch.setattr(views, "queue_view", broken)
    reply = requests.get(studio.worker.url + "/api/queue", timeout=10)
    assert (reply.status_code, reply.json()) == (
        500,
        {"detail": "The publishing queue could not be read. Try again in a moment."},
    )
