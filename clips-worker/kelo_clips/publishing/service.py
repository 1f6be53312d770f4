"""The publishing queue: its views, the clips it holds and its start-up repair.

The queue view lists the most recent postings with how their delivery
stands and whether the local clip is still kept for them.
"""

from __future__ import annotations

import json
import re
import sqlite3
from typing import Any

from kelo_clips.core.db import Database

QUEUE_LIMIT = 200
IN_FLIGHT = ("sending", "submitting", "publishing")
KEEPS_LOCAL_COPY = ("approved", "sending", "submitted")
RESERVING = ("approved", "sending", "submitted")
FAILED_CHECK_STATES = ("failed", "rejected", "unavailable")
INTERRUPTED_SUBMISSION = "Worker closed during submission. Check the platform before trying again."
YOUTUBE_ID = re.compile(r"[A-Za-z0-9_-]{11}")

_STATUS_VIEWS = {
    "approved": ("scheduled", "Scheduled · Not sent yet"),
    "sending": ("sending", "Sending to platform"),
    "needs_review": ("needs_review", "Submission uncertain · Review required"),
    "cancelled": ("cancelled", "Cancelled"),
}


def json_object(text: str | None) -> dict[str, Any] | None:
    if not text:
        return None
    try:
        value = json.loads(text)
    except ValueError:
        return None
    return value if isinstance(value, dict) else None


def check_failed(check: dict[str, Any] | None) -> bool:
    return check is not None and (check.get("state") in FAILED_CHECK_STATES or bool(check.get("visibility_mismatch")))


def delivery_view(posting: dict[str, Any], check: dict[str, Any] | None) -> dict[str, Any]:
    status = posting.get("status")
    if status != "submitted":
        state, label = _STATUS_VIEWS.get(str(status), ("unknown", "Status unknown"))
        return {"state": state, "label": label, "message": posting.get("error") or "", "verified": False}
    youtube = posting.get("platform") == "youtube"
    if check is not None:
        view = dict(check)
    else:
        message = "The platform accepted the request. Public visibility and processing have not been checked."
        if youtube:
            message += f" Requested visibility: {posting.get('visibility')}."
        view = {"verified": False, "state": "accepted", "label": "Upload accepted · Check status", "message": message}
    receipt = json_object(posting.get("remote_json")) or {}
    video_id = receipt.get("id")
    if youtube and isinstance(video_id, str) and YOUTUBE_ID.fullmatch(video_id):
        view["url"] = f"https://www.youtube.com/watch?v={video_id}"
        view["studio_url"] = f"https://studio.youtube.com/video/{video_id}/edit"
    return view


def _cleaned_clips(conn: sqlite3.Connection, db: Database) -> set[tuple[str, str]]:
    if not db.table_exists(conn, "clip_cleanup"):
        return set()
    return {(r["job_id"], r["filename"]) for r in conn.execute("SELECT job_id, filename FROM clip_cleanup")}


def queue_view(db: Database) -> list[dict[str, Any]]:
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
        cleaned = _cleaned_clips(conn, db)
    items = []
    for row in rows:
        check = json_object(row.pop("stored_check"))
        if (row["job_id"], row["filename"]) in cleaned:
            local_copy = "removed"
        elif row["status"] in KEEPS_LOCAL_COPY and not check_failed(check):
            local_copy = "pending_delivery"
        else:
            local_copy = "saved"
        items.append({**row, "delivery": delivery_view(row, check), "local_copy": local_copy})
    return items


def postings_in_flight(db: Database) -> bool:
    marks = ",".join("?" * len(IN_FLIGHT))
    with db.unit() as conn:
        row = conn.execute(f"SELECT 1 FROM postings WHERE status IN ({marks}) LIMIT 1", IN_FLIGHT).fetchone()
    return row is not None


def held_clips(db: Database) -> set[tuple[str, str]]:
    """Clips with a post waiting or in flight, minus those a person must review."""
    reserved: set[tuple[str, str]] = set()
    recoverable: set[tuple[str, str]] = set()
    with db.unit() as conn:
        rows = conn.execute(
            "SELECT p.job_id, p.filename, p.status, c.result_json FROM postings p "
            "LEFT JOIN publishing_checks c ON c.post_id = p.id"
        ).fetchall()
    for row in rows:
        clip = (row["job_id"], row["filename"])
        if row["status"] in RESERVING:
            reserved.add(clip)
        if row["status"] == "needs_review" or check_failed(json_object(row["result_json"])):
            recoverable.add(clip)
    return reserved - recoverable


def settle_interrupted_postings(db: Database) -> None:
    """A post still "sending" at start may have reached its platform: a person decides."""
    with db.unit(immediate=True) as conn:
        conn.execute(
            "UPDATE postings SET status = 'needs_review', error = ? WHERE status = 'sending'",
            (INTERRUPTED_SUBMISSION,),
        )
