"""Publishing drafts: preparing and revising them, and a person's submission."""

from __future__ import annotations

from datetime import UTC, datetime, timedelta
from typing import Any

import pytest

from kelo_clips.core.clock import iso_utc
from platform_fake import Reply
from studio import Studio, insert_posting, wait_for

LATER = iso_utc((datetime.now(UTC) + timedelta(days=2)).replace(minute=0, second=0, microsecond=0))
CHANGED = "The draft changed or was already submitted. Read it again before editing."
UNCLEAN = (
    "Submission did not complete cleanly. Check activity or the platform before preparing another post; "
    "this draft will not retry automatically."
)


def prepare(studio: Studio, clip: tuple[str, str] | None, **fields: Any) -> Any:
    place = {"job_id": clip[0], "filename": clip[1]} if clip is not None else {}
    return studio.action("prepare_post", {"title": "A title", "caption": "A caption", **place, **fields})


@pytest.mark.parametrize(
    "fields, status, detail",
    [
        ({"platform": "vimeo"}, 400, "Choose a supported destination."),
        (
            {"title": "t" * 101},
            400,
            "Provide a title up to 100 characters and a description within the platform limit.",
        ),
        (
            {"platform": "instagram", "caption": "c" * 2201},
            400,
            "Provide a title up to 100 characters and a description within the platform limit.",
        ),
        (
            {"platform": "tiktok", "scheduled_at": LATER},
            400,
            "TikTok requires a current per-post review, without scheduling.",
        ),
        ({"scheduled_at": "2020-01-01T00:00:00Z"}, 400, "Choose a future schedule with a timezone."),
        ({"visibility": "friends"}, 400, "Choose a supported visibility for this destination."),
        ({"filename": "clip_42.mp4"}, 404, "Clip not found"),
        (
            {"platform": "instagram", "target": "youtube_edit"},
            400,
            "Published-video editing currently supports YouTube titles and descriptions.",
        ),
    ],
)
def test_prepare_post_refusals(studio: Studio, fields: dict[str, Any], status: int, detail: str) -> None:
    reply = prepare(studio, studio.clip(), **fields)
    assert (reply.status_code, reply.json()) == (status, {"detail": detail})
    assert studio.rows("SELECT id FROM drafts") == []


@pytest.mark.parametrize(
    "fields, visibility, scheduled_at",
    [
        # TikTok proposes no privacy: the person always chooses it.
        ({"platform": "tiktok"}, "", ""),
        ({"caption": "c" * 5000, "scheduled_at": LATER}, "public", LATER),
        ({"platform": "facebook", "visibility": ""}, "reels", ""),
    ],
)
def test_prepare_post_makes_a_draft_bound_to_the_account(
    studio: Studio, fields: dict[str, Any], visibility: str, scheduled_at: str
) -> None:
    studio.connect(fields.get("platform", "youtube"))
    clip = studio.clip()
    draft = prepare(studio, clip, **fields).json()
    assert (draft["revision"], draft["status"], draft["review_required"]) == (1, "draft", True)
    assert (draft["visibility"], draft["scheduled_at"], draft["target"]) == (visibility, scheduled_at, "post")
    assert (draft["job_id"], draft["filename"]) == clip
    identity = studio.state.accounts.identity(draft["platform"])
    assert (draft["account"], draft["account_id"]) == (identity.account, identity.account_id) != ("", "")
    assert studio.get(f"/api/drafts/{draft['id']}").json() == {k: v for k, v in draft.items() if k != "review_required"}


def test_revisions_let_only_the_first_of_two_edits_through(studio: Studio) -> None:
    draft = prepare(studio, studio.clip()).json()
    edit = {"id": draft["id"], "revision": 1, "title": " New ", "caption": "New caption", "visibility": "public"}
    first = studio.action("update_draft", {**edit, "scheduled_at": LATER}).json()
    assert (first["revision"], first["title"], first["scheduled_at"], first["status"]) == (2, "New", LATER, "draft")
    assert first["updated_at"] > first["created_at"]
    second = studio.action("update_draft", edit)
    assert (second.status_code, second.json()) == (409, {"detail": CHANGED})
    missing = studio.action("update_draft", {**edit, "id": "f" * 20})
    assert (missing.status_code, missing.json()) == (404, {"detail": "Draft not found."})
    # A missing visibility counts as empty.
    refused = studio.action("update_draft", {**edit, "revision": 2, "visibility": None})
    assert refused.json() == {"detail": "Choose a supported visibility for this destination."}
    listed = studio.get("/api/drafts").json()
    assert [(d["id"], d["revision"]) for d in listed] == [(draft["id"], 2)]


def submit(studio: Studio, draft: dict[str, Any], **fields: Any) -> Any:
    return studio.post(f"/api/drafts/{draft['id']}/submit", {"confirm": True, "revision": draft["revision"], **fields})


def test_submitting_a_draft_queues_exactly_that_post(studio: Studio) -> None:
    studio.connect("youtube")
    scheduled = prepare(studio, studio.clip(), caption="c" * 3000, scheduled_at=LATER).json()
    now = prepare(studio, studio.clip()).json()

    assert submit(studio, scheduled, confirm="yes").json() == {
        "detail": "Review the exact draft and confirm this action."
    }
    stale = submit(studio, scheduled, revision=2)
    assert stale.json() == {"detail": "This draft was already submitted or changed. Refresh before reviewing it."}

    assert submit(studio, scheduled).json() == {"id": scheduled["id"], "status": "scheduled"}
    (posting,) = studio.rows("SELECT * FROM postings")
    assert (posting["status"], posting["scheduled_at"], len(posting["caption"])) == ("approved", LATER, 2200)
    assert submit(studio, scheduled).status_code == 409

    # Delivered at once; 90 minutes before the scheduled one.
    assert submit(studio, now).json() == {"id": now["id"], "status": "sending"}
    sent = wait_for(lambda: studio.rows("SELECT * FROM postings WHERE status = 'submitted'"))
    assert sent[0]["job_id"] == now["job_id"] and len(studio.fake.youtube_sessions) == 1
    statuses = {d["id"]: d["status"] for d in studio.get("/api/drafts").json()}
    assert statuses == {scheduled["id"]: "submitted", now["id"]: "submitted"}


def test_a_queue_refusal_returns_the_draft_and_passes_the_reply_on(studio: Studio) -> None:
    studio.connect("youtube")
    clip = studio.clip()
    draft = prepare(studio, clip, scheduled_at=LATER).json()
    insert_posting(studio, "1" * 20, clip, "youtube", LATER, "approved")  # reserved meanwhile
    reply = submit(studio, draft)
    assert (reply.status_code, reply.headers["X-Kelo-Conflict"]) == (409, "duplicate_post")
    assert (
        reply.json()["detail"] == "YouTube: this clip already has a queued or submitted post. Check Publishing first."
    )
    assert studio.get(f"/api/drafts/{draft['id']}").json()["status"] == "draft"
    assert len(studio.rows("SELECT id FROM postings")) == 1


def test_a_changed_account_refuses_the_submission(studio: Studio) -> None:
    studio.connect("youtube")
    draft = prepare(studio, studio.clip()).json()
    studio.connect("youtube", channel_id="UCanotherchannel00000001", account="Another Channel")
    reply = submit(studio, draft)
    assert (reply.status_code, reply.json()) == (
        409,
        {"detail": "The connected account changed. Prepare a fresh draft for this account."},
    )
    assert studio.get(f"/api/drafts/{draft['id']}").json()["status"] == "draft"
    assert studio.rows("SELECT id FROM postings") == []


VIDEO = "edit0000001"
FORCE_SSL = "https://www.googleapis.com/auth/youtube.force-ssl"


@pytest.fixture
def published(studio: Studio) -> dict[str, Any]:
    channel = studio.fake.youtube_channels[0]["id"]
    video = {
        "id": VIDEO,
        "etag": "etag-1",
        "snippet": {
            "channelId": channel,
            "title": "Old title",
            "description": "Old description",
            "categoryId": "27",
            "tags": ["talk", "edit"],
            "defaultLanguage": "en",
        },
        "status": {"privacyStatus": "public"},
    }
    studio.fake.youtube_videos[VIDEO] = video
    return video


def prepare_edit(studio: Studio) -> dict[str, Any]:
    reply = prepare(studio, None, target="youtube_edit", video_id=VIDEO, title="New title", caption="d" * 4000)
    assert reply.status_code == 200, reply.text
    return reply.json()


def test_a_reviewed_youtube_edit_changes_only_title_and_description(studio: Studio, published: dict[str, Any]) -> None:
    studio.connect("youtube", scope=f"https://www.googleapis.com/auth/youtube.upload {FORCE_SSL}")
    draft = prepare_edit(studio)
    assert (draft["visibility"], draft["scheduled_at"], draft["etag"]) == ("unchanged", "", "etag-1")
    assert (draft["before_title"], draft["before_caption"]) == ("Old title", "Old description")
    assert submit(studio, draft).json() == {"id": draft["id"], "status": "updated"}
    (update,) = studio.fake.requests("www.googleapis.com/youtube/v3/videos", "PUT")
    assert update.header("If-Match") == "etag-1"
    assert set(update.json()) == {"id", "snippet"}
    assert published["snippet"] == {
        "channelId": published["snippet"]["channelId"],
        "title": "New title",
        "description": "d" * 4000,
        "categoryId": "27",
        "tags": ["talk", "edit"],
        "defaultLanguage": "en",
    }
    assert studio.get(f"/api/drafts/{draft['id']}").json()["status"] == "submitted"


@pytest.mark.parametrize(
    "scope, change, status, detail, draft_status",
    [
        (
            "",
            None,
            400,
            "Enable published-video editing in Connected accounts, then approve YouTube access. "
            "Nothing was changed on YouTube.",
            "draft",
        ),
        (
            FORCE_SSL,
            "tags",
            409,
            "The YouTube video changed after this draft was prepared. Prepare a fresh edit. "
            "Nothing was changed on YouTube.",
            "draft",
        ),
        (FORCE_SSL, "write fails", 409, UNCLEAN, "review_required"),
    ],
)
def test_a_youtube_edit_that_cannot_be_made(
    studio: Studio, published: dict[str, Any], scope: str, change: Any, status: int, detail: str, draft_status: str
) -> None:
    studio.connect("youtube", scope=f"https://www.googleapis.com/auth/youtube.upload {scope}")
    draft = prepare_edit(studio)
    if change == "tags":
        published["snippet"]["tags"] = ["changed in studio"]
        published["etag"] = "etag-2"
    elif change == "write fails":
        studio.fake.script("PUT", "www.googleapis.com/youtube/v3/videos", Reply(status=503, body={}))
    reply = submit(studio, draft)
    assert (reply.status_code, reply.json()) == (status, {"detail": detail})
    assert studio.get(f"/api/drafts/{draft['id']}").json()["status"] == draft_status
    puts = studio.fake.requests("www.googleapis.com/youtube/v3/videos", "PUT")
    assert len(puts) == (1 if change == "write fails" else 0)
    assert published["snippet"]["title"] == "Old title"


def test_an_edit_of_another_channels_video_is_refused(studio: Studio, published: dict[str, Any]) -> None:
    studio.connect("youtube")
    published["snippet"]["channelId"] = "UCsomeoneelse000000000001"
    reply = prepare(studio, None, target="youtube_edit", video_id=VIDEO)
    assert reply.json() == {"detail": "This video does not belong to the connected YouTube channel."}
    bad = prepare(studio, None, target="youtube_edit", video_id="short")
    assert bad.json() == {"detail": "Choose a valid YouTube video ID from your performance report."}
