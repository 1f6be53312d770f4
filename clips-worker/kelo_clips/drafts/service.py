"""Publishing drafts: durable, revisioned proposals that the assistant may
fill but never send.

A draft is bound to the account connected when it was made. Every edit
raises its revision, so a review opened on an older revision can no longer
be submitted. Submission needs a person's explicit confirmation of the
exact revision; it marks the draft "submitting" (committed before any
platform call, so a second reviewer cannot submit it too), then hands a
post to the publishing queue or sends a YouTube edit. A refusal before
anything was sent returns the draft to "draft"; anything uncertain leaves
it for a person to review, and it is never retried by itself.
"""

from __future__ import annotations

import json
import logging
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from datetime import datetime
from typing import Any

from kelo_clips.accounts.service import Accounts
from kelo_clips.clips.library import find_clip
from kelo_clips.core import errors
from kelo_clips.core.clock import iso_utc, iso_utc_precise, parse_instant, utc_now
from kelo_clips.core.db import Database
from kelo_clips.core.settings import DataPaths
from kelo_clips.drafts import store
from kelo_clips.drafts.store import Draft
from kelo_clips.performance import video_edits
from kelo_clips.publishing.posts import PLATFORMS, VISIBILITIES, VISIBILITY, PostRequest, new_id
from kelo_clips.publishing.service import Publishing

log = logging.getLogger("kelo.clips")

TITLE_LIMIT = 100
CAPTION_LIMITS = {"youtube": 5000}
CAPTION_LIMIT = 2200

CHOOSE_DESTINATION = "Choose a supported destination."
PROVIDE_TEXT = "Provide a title up to 100 characters and a description within the platform limit."
USE_TEXT = "Use a title up to 100 characters and a description within the platform limit."
EDITS_YOUTUBE_ONLY = "Published-video editing currently supports YouTube titles and descriptions."
CHOOSE_VISIBILITY = "Choose a supported visibility for this destination."
TIKTOK_NO_SCHEDULE = "TikTok requires a current per-post review, without scheduling."
FUTURE_SCHEDULE = "Choose a future schedule with a timezone."
DRAFT_NOT_FOUND = "Draft not found."
CHANGED_BEFORE_EDIT = "The draft changed or was already submitted. Read it again before editing."
CONFIRM_DRAFT = "Review the exact draft and confirm this action."
CHANGED_BEFORE_SUBMIT = "This draft was already submitted or changed. Refresh before reviewing it."
ACCOUNT_CHANGED = "The connected account changed. Prepare a fresh draft for this account."
NOT_CLEAN = (
    "Submission did not complete cleanly. Check activity or the platform before preparing another post; "
    "this draft will not retry automatically."
)
NOTHING_CHANGED = " Nothing was changed on YouTube."


def _text(value: Any) -> str:
    return value.strip() if isinstance(value, str) else ""


def _texts(title: str, caption: str, platform: str, refusal: str) -> tuple[str, str]:
    title, caption = title.strip(), caption.strip()
    if (
        not title
        or not caption
        or len(title) > TITLE_LIMIT
        or len(caption) > CAPTION_LIMITS.get(platform, CAPTION_LIMIT)
    ):
        raise errors.InvalidRequest(refusal)
    return title, caption


def destination_rule(platform: str, visibility: str, when: PostTime, now: datetime) -> str:
    """The post's schedule in the stored form ("" for right after review), or the refusal."""
    # The proposed visibility, or one the platform allows (TikTok's proposal
    # is none: the queue asks for it before posting).
    if visibility != VISIBILITY[platform] and visibility not in VISIBILITIES[platform]:
        raise errors.InvalidRequest(CHOOSE_VISIBILITY)
    if not when.scheduled:
        return ""
    if platform == "tiktok":
        raise errors.InvalidRequest(TIKTOK_NO_SCHEDULE)
    moment = when.time
    if moment is None or moment <= now:
        raise errors.InvalidRequest(FUTURE_SCHEDULE)
    return iso_utc(moment)


def _revision(value: Any) -> int | None:
    return value if isinstance(value, int) and not isinstance(value, bool) else None


def _given(value: Any) -> str:
    """A text as it was given; a value of another kind only as its JSON form, which no rule accepts."""
    return value if isinstance(value, str) else "" if value is None else json.dumps(value)


@dataclass(frozen=True)
class PostTime:
    """When a drafted post goes out: right after review, or at `time` (None when unreadable)."""

    scheduled: bool = False
    time: datetime | None = None


@dataclass(frozen=True)
class DraftRequest:
    """A post of a clip, or an edit of a published YouTube video, to draft for review."""

    platform: str
    title: str
    caption: str
    target: str = "post"
    visibility: str = ""
    when: PostTime = PostTime()
    job_id: str = ""
    filename: str = ""
    video_id: str = ""

    @classmethod
    def of(cls, body: Mapping[str, Any]) -> DraftRequest:
        """The draft asked for; a missing platform means YouTube, a missing target a post."""
        scheduled_at = body.get("scheduled_at")
        return cls(
            platform=_given(body.get("platform") or "youtube"),
            title=_text(body.get("title")),
            caption=_text(body.get("caption")),
            target=_given(body.get("target") or "post"),
            visibility=_given(body.get("visibility") or ""),
            when=PostTime(scheduled_at not in (None, ""), parse_instant(scheduled_at)),
            job_id=_text(body.get("job_id")),
            filename=_text(body.get("filename")),
            video_id=_text(body.get("video_id")),
        )


@dataclass(frozen=True)
class DraftEdit:
    """New text (and for a post its visibility and time) for one revision of a draft."""

    draft_id: str
    revision: int | None
    title: str
    caption: str
    visibility: str = ""
    when: PostTime = PostTime()

    @classmethod
    def of(cls, body: Mapping[str, Any]) -> DraftEdit:
        draft_id, scheduled_at = body.get("id"), body.get("scheduled_at") or ""
        return cls(
            draft_id=draft_id if isinstance(draft_id, str) else "",
            revision=_revision(body.get("revision")),
            title=_text(body.get("title")),
            caption=_text(body.get("caption")),
            visibility=_given(body.get("visibility") or ""),
            when=PostTime(bool(scheduled_at), parse_instant(scheduled_at)),
        )


@dataclass(frozen=True)
class Submission:
    """A person's confirmation of one exact revision of a draft."""

    consent: bool
    revision: int | None

    @classmethod
    def of(cls, body: Any) -> Submission:
        fields = body if isinstance(body, dict) else {}
        return cls(consent=fields.get("confirm") is True, revision=_revision(fields.get("revision")))


class Drafts:
    def __init__(
        self,
        db: Database,
        paths: DataPaths,
        accounts: Accounts,
        publishing: Publishing,
        clock: Callable[[], datetime] = utc_now,
    ) -> None:
        self.db = db
        self.paths = paths
        self.accounts = accounts
        self.publishing = publishing
        self.now = clock

    # ------------------------------------------------------------ reading
    def recent(self) -> list[dict[str, Any]]:
        with self.db.unit() as conn:
            return [d.reply() for d in store.recent(conn)]

    def get(self, draft_id: str) -> dict[str, Any]:
        with self.db.unit() as conn:
            draft = store.load(conn, draft_id)
        if draft is None:
            raise errors.NotFound(DRAFT_NOT_FOUND)
        return draft.reply()

    # ------------------------------------------------------------ writing
    def prepare(self, request: DraftRequest) -> dict[str, Any]:
        platform = request.platform
        if platform not in PLATFORMS:
            raise errors.InvalidRequest(CHOOSE_DESTINATION)
        title, caption = _texts(request.title, request.caption, platform, PROVIDE_TEXT)
        identity = self.accounts.identity(platform)
        target = request.target
        payload: dict[str, Any] = {
            "id": new_id(),
            "target": target,
            "platform": platform,
            "title": title,
            "caption": caption,
            "visibility": request.visibility or VISIBILITY[platform],
            "scheduled_at": "",
            "created_at": iso_utc_precise(self.now()),
            "account": identity.account,
            "account_id": identity.account_id,
        }
        if target == "post":
            payload["scheduled_at"] = destination_rule(platform, payload["visibility"], request.when, self.now())
            find_clip(self.paths.output, request.job_id, request.filename)
            payload.update(job_id=request.job_id, filename=request.filename)
        elif target == "youtube_edit" and platform == "youtube":
            video = video_edits.youtube_video(self.accounts.account("youtube"), request.video_id)
            snippet = video["snippet"]
            payload.update(
                visibility="unchanged",
                video_id=video["id"],
                etag=str(video.get("etag") or ""),
                before_title=str(snippet.get("title") or ""),
                before_caption=str(snippet.get("description") or ""),
            )
        else:
            raise errors.InvalidRequest(EDITS_YOUTUBE_ONLY)
        with self.db.unit(immediate=True) as conn:
            if target == "post":
                find_clip(self.paths.output, payload["job_id"], payload["filename"])
            draft = store.insert(conn, payload)
        return {**draft.reply(), "review_required": True}

    def update(self, edit: DraftEdit) -> dict[str, Any]:
        with self.db.unit(immediate=True) as conn:
            draft = store.load(conn, edit.draft_id) if edit.draft_id else None
            if draft is None:
                raise errors.NotFound(DRAFT_NOT_FOUND)
            if draft.status != "draft" or edit.revision != draft.revision:
                raise errors.Conflict(CHANGED_BEFORE_EDIT)
            platform = str(draft.payload.get("platform"))
            title, caption = _texts(edit.title, edit.caption, platform, USE_TEXT)
            payload = {**draft.payload, "title": title, "caption": caption, "updated_at": iso_utc_precise(self.now())}
            if draft.payload.get("target") == "post":
                payload["scheduled_at"] = destination_rule(platform, edit.visibility, edit.when, self.now())
                payload["visibility"] = edit.visibility
            changed = Draft(draft.id, payload, draft.revision + 1, "draft")
            store.save(conn, changed)
        return {**changed.reply(), "review_required": True}

    # --------------------------------------------------------- submitting
    def submit(self, draft_id: str, submission: Submission) -> dict[str, Any]:
        if not submission.consent:
            raise errors.InvalidRequest(CONFIRM_DRAFT)
        with self.db.unit(immediate=True) as conn:
            draft = store.load(conn, draft_id)
            if draft is None:
                raise errors.NotFound(DRAFT_NOT_FOUND)
            if draft.status != "draft" or submission.revision != draft.revision:
                raise errors.Conflict(CHANGED_BEFORE_SUBMIT)
            identity = self.accounts.identity(str(draft.payload.get("platform")))
            if (identity.account, identity.account_id) != (
                draft.payload.get("account"),
                draft.payload.get("account_id"),
            ):
                raise errors.Conflict(ACCOUNT_CHANGED)
            store.set_status(conn, draft.id, "submitting", only_from="draft")
        # Committed: from here on a second reviewer sees "submitting".
        if draft.payload.get("target") == "youtube_edit":
            status = self._send_edit(draft)
        else:
            status = self._queue_post(draft)
        self._settle(draft.id, "submitted")
        return {"id": draft.id, "status": status}

    def _settle(self, draft_id: str, status: str) -> None:
        with self.db.unit(immediate=True) as conn:
            store.set_status(conn, draft_id, status, only_from="submitting")

    def _uncertain(self, draft_id: str, failed: Exception) -> errors.Conflict:
        log.error("submission of draft %s did not complete: %s", draft_id, type(failed).__name__)
        self._settle(draft_id, "review_required")
        return errors.Conflict(NOT_CLEAN)

    def _send_edit(self, draft: Draft) -> str:
        payload = draft.payload
        try:
            edit = video_edits.prepare_edit(
                self.accounts.account("youtube"),
                str(payload.get("video_id")),
                str(payload.get("title")),
                str(payload.get("caption")),
                str(payload.get("etag") or ""),
            )
        except errors.DomainError as refused:
            # Nothing was written: the draft is as it was before the submission.
            self._settle(draft.id, "draft")
            raise type(refused)(refused.detail + NOTHING_CHANGED) from None
        except Exception as failed:
            raise self._uncertain(draft.id, failed) from None
        try:
            video_edits.send_edit(edit)
        except Exception as failed:
            raise self._uncertain(draft.id, failed) from None
        return "updated"

    def _queue_post(self, draft: Draft) -> str:
        payload = draft.payload
        scheduled_at = payload.get("scheduled_at") or ""
        account, visibility = payload.get("account"), payload.get("visibility")
        post = PostRequest(
            platform=_text(payload.get("platform")),
            job_id=_text(payload.get("job_id")),
            filename=_text(payload.get("filename")),
            title=_text(payload.get("title")),
            caption=_text(payload.get("caption")),
            consent=True,
            scheduled=bool(scheduled_at),
            time=parse_instant(scheduled_at) if scheduled_at else None,
            visibility=str(visibility) if visibility else None,
            account=None if account is None else str(account),
        )
        try:
            record = self.publishing.make_post(post)
        except errors.DomainError:
            # The queue refused before any posting existed: the draft can be fixed and submitted again.
            self._settle(draft.id, "draft")
            raise
        except Exception as failed:
            raise self._uncertain(draft.id, failed) from None
        if scheduled_at:
            return "scheduled"
        self.publishing.start_delivery(record.id)
        return "sending"
