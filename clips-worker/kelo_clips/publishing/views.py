"""How the queue shows its postings: the delivery view of each and whether
its local clip is still kept.

The queue view lists the most recent postings with how their delivery
stands. A submitted posting shows its latest check, or that the platform
accepted it and nothing was checked yet; any other posting shows its status.
A post its platform publishes at its time shows as scheduled there until
then; a post the platform made more private than asked says so and why.
"""

from __future__ import annotations

import json
import re
import sqlite3
from collections.abc import Mapping
from datetime import datetime
from typing import Any

from kelo_clips.core.clock import parse_instant, utc_now
from kelo_clips.core.db import Database
from kelo_clips.platforms import tiktok
from kelo_clips.platforms.base import platform_name
from kelo_clips.platforms.youtube import PRIVACY_LOCKED

QUEUE_LIMIT = 200
KEEPS_LOCAL_COPY = ("approved", "sending", "submitted")
FAILED_CHECK_STATES = ("failed", "rejected", "unavailable")
CONFIRMED_STATES = ("public", "private", "unlisted", "published")
YOUTUBE_ID = re.compile(r"[A-Za-z0-9_-]{11}")

_STATUS_VIEWS = {
    "approved": ("scheduled", "Scheduled · Not sent yet"),
    "sending": ("sending", "Sending to platform"),
    "needs_review": ("needs_review", "Submission uncertain · Review required"),
    "cancelled": ("cancelled", "Cancelled"),
}
ACCEPTED = "The platform accepted the request. Public visibility and processing have not been checked."
# The receipt's key for the time a platform publishes a post sent ahead.
PLATFORM_SCHEDULE = "publish_at"
SCHEDULED_ON = "Scheduled on {platform}"
SCHEDULED_MESSAGE = (
    "Uploaded ahead as private. {platform} makes it public at its scheduled time, even if KELO is closed then."
)


# Each privacy in the words the platforms themselves show.
PRIVACY_LABELS = {
    **tiktok.PRIVACY_LABELS,
    "public": "Public",
    "unlisted": "Unlisted",
    "private": "Private",
    "reels": "Public",
}


def json_object(text: str | None) -> dict[str, Any] | None:
    if not text:
        return None
    try:
        value = json.loads(text)
    except ValueError:
        return None
    return value if isinstance(value, dict) else None


def check_failed(check: Mapping[str, Any] | None) -> bool:
    return check is not None and (check.get("state") in FAILED_CHECK_STATES or bool(check.get("visibility_mismatch")))


def confirmed(check: Mapping[str, Any] | None) -> bool:
    """Whether a check shows the post live as requested."""
    return (
        check is not None
        and check.get("verified") is True
        and not check.get("visibility_mismatch")
        and check.get("state") in CONFIRMED_STATES
    )


def platform_schedule(receipt: Mapping[str, Any], now: datetime) -> datetime | None:
    """When the platform publishes a post sent ahead, while that is still to come
    (never for a post the platform locked to private: it keeps no time)."""
    if receipt.get("privacy_locked") is True:
        return None
    moment = parse_instant(receipt.get(PLATFORM_SCHEDULE))
    return moment if moment is not None and moment > now else None


def delivery_view(
    posting: Mapping[str, Any], check: Mapping[str, Any] | None, now: datetime | None = None
) -> dict[str, Any]:
    status = posting.get("status")
    if status != "submitted":
        state, label = _STATUS_VIEWS.get(str(status), ("unknown", "Status unknown"))
        return {"state": state, "label": label, "message": posting.get("error") or "", "verified": False}
    on_youtube = posting.get("platform") == "youtube"
    receipt = json_object(posting.get("remote_json")) or {}
    name = platform_name(str(posting.get("platform") or ""))
    if platform_schedule(receipt, now or utc_now()) is not None and not check_failed(check):
        view = {
            "verified": False,
            "state": "scheduled_on_platform",
            "label": SCHEDULED_ON.format(platform=name),
            "message": SCHEDULED_MESSAGE.format(platform=name),
            "publish_at": receipt[PLATFORM_SCHEDULE],
        }
    elif check is not None:
        view = dict(check)
    else:
        message = ACCEPTED + (f" Requested visibility: {posting.get('visibility')}." if on_youtube else "")
        view = {"verified": False, "state": "accepted", "label": "Upload accepted · Check status", "message": message}
    if on_youtube and receipt.get("privacy_locked") is True:
        view["privacy_locked"] = True
        view["applied_privacy"] = PRIVACY_LABELS.get(str(receipt.get("visibility")), PRIVACY_LABELS["private"])
        view["visibility_note"] = PRIVACY_LOCKED
    video_id = receipt.get("id")
    if on_youtube and isinstance(video_id, str) and YOUTUBE_ID.fullmatch(video_id):
        view["url"] = f"https://www.youtube.com/watch?v={video_id}"
        view["studio_url"] = f"https://studio.youtube.com/video/{video_id}/edit"
    return view


def _cleaned_clips(conn: sqlite3.Connection) -> set[tuple[str, str]]:
    return {(r["job_id"], r["filename"]) for r in conn.execute("SELECT job_id, filename FROM clip_cleanup")}


def queue_view(
    db: Database, progress: Mapping[str, int] | None = None, now: datetime | None = None
) -> list[dict[str, Any]]:
    """The most recent postings, latest time first, each with its delivery view
    and `local_copy`; a posting being sent shows how much of its file went."""
    with db.unit() as conn:
        rows = [
            dict(r)
            for r in conn.execute(
                "SELECT p.*, c.result_json AS stored_check FROM postings p "
                "LEFT JOIN publishing_checks c ON c.post_id = p.id "
                "ORDER BY p.scheduled_at DESC LIMIT ?",
                (QUEUE_LIMIT,),
            )
        ]
        cleaned = _cleaned_clips(conn)
    items = []
    for row in rows:
        check = json_object(row.pop("stored_check"))
        if (row["job_id"], row["filename"]) in cleaned:
            local_copy = "removed"
        elif row["status"] in KEEPS_LOCAL_COPY and not check_failed(check):
            local_copy = "pending_delivery"
        else:
            local_copy = "saved"
        delivery = delivery_view(row, check, now)
        if row["status"] == "sending" and progress and row["id"] in progress:
            delivery["progress"] = progress[row["id"]]
        privacy = PRIVACY_LABELS.get(str(row["visibility"]), "")
        items.append({**row, "delivery": delivery, "local_copy": local_copy, "privacy": privacy})
    return items
