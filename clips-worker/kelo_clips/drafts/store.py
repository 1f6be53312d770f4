"""Saved drafts in the database: reading, writing and the status changes
that other parts of the worker make to the drafts of a clip.

A draft's payload is a JSON object; its `revision` and `status` live in
their own columns. Every function here works inside the caller's unit of
work, so a caller can combine them with its own changes in one transaction.
"""

from __future__ import annotations

import json
import sqlite3
from collections.abc import Iterable
from dataclasses import dataclass
from typing import Any

from kelo_clips.core.db import Database

RECENT_LIMIT = 100
# Drafts that still speak for their clip: being edited, being handed over,
# or waiting for a person after an uncertain submission.
OPEN = ("draft", "submitting", "review_required")
INTERRUPTED = "review_required"


@dataclass(frozen=True)
class Draft:
    id: str
    payload: dict[str, Any]
    revision: int
    status: str

    def reply(self) -> dict[str, Any]:
        """The draft as the API shows it: its payload with revision and status."""
        return {**self.payload, "id": self.id, "revision": self.revision, "status": self.status}

    @property
    def clip(self) -> tuple[str, str] | None:
        """(job id, file name) for a post draft, else None."""
        if self.payload.get("target") != "post":
            return None
        job_id, filename = self.payload.get("job_id"), self.payload.get("filename")
        return (job_id, filename) if isinstance(job_id, str) and isinstance(filename, str) else None


def _draft(row: sqlite3.Row) -> Draft | None:
    try:
        payload = json.loads(row["payload"])
    except (TypeError, ValueError):
        return None
    if not isinstance(payload, dict):
        return None
    return Draft(row["id"], payload, int(row["revision"]), str(row["status"]))


def load(conn: sqlite3.Connection, draft_id: str) -> Draft | None:
    row = conn.execute("SELECT id, payload, revision, status FROM drafts WHERE id = ?", (draft_id,)).fetchone()
    return _draft(row) if row is not None else None


def insert(conn: sqlite3.Connection, payload: dict[str, Any]) -> Draft:
    conn.execute(
        "INSERT INTO drafts (id, payload, revision, status) VALUES (?, ?, 1, 'draft')",
        (payload["id"], json.dumps(payload, ensure_ascii=False)),
    )
    return Draft(payload["id"], payload, 1, "draft")


def save(conn: sqlite3.Connection, draft: Draft) -> None:
    conn.execute(
        "UPDATE drafts SET payload = ?, revision = ?, status = ? WHERE id = ?",
        (json.dumps(draft.payload, ensure_ascii=False), draft.revision, draft.status, draft.id),
    )


def set_status(conn: sqlite3.Connection, draft_id: str, status: str, *, only_from: str) -> bool:
    """Moves a draft on only from the status it is expected to be in."""
    changed = conn.execute(
        "UPDATE drafts SET status = ? WHERE id = ? AND status = ?", (status, draft_id, only_from)
    ).rowcount
    return changed > 0


def recent(conn: sqlite3.Connection, limit: int = RECENT_LIMIT) -> list[Draft]:
    """The most recently created drafts, newest first; unreadable rows are left out."""
    rows = conn.execute(
        "SELECT id, payload, revision, status FROM drafts ORDER BY "
        "CASE WHEN json_valid(payload) THEN json_extract(payload, '$.created_at') END DESC, rowid DESC LIMIT ?",
        (limit,),
    ).fetchall()
    return [d for d in map(_draft, rows) if d is not None]


def with_status(conn: sqlite3.Connection, statuses: Iterable[str]) -> list[Draft]:
    wanted = tuple(statuses)
    marks = ",".join("?" * len(wanted))
    rows = conn.execute(f"SELECT id, payload, revision, status FROM drafts WHERE status IN ({marks})", wanted)
    return [d for d in map(_draft, rows.fetchall()) if d is not None]


def clips_with_open_drafts(conn: sqlite3.Connection) -> set[tuple[str, str]]:
    """Clips that a post draft still names: their files must stay."""
    return {d.clip for d in with_status(conn, OPEN) if d.clip is not None}


def clip_draft_submitting(conn: sqlite3.Connection, clip: tuple[str, str]) -> bool:
    return any(d.clip == clip for d in with_status(conn, ("submitting",)))


def discard_for_clip(conn: sqlite3.Connection, clip: tuple[str, str]) -> None:
    """The clip was deleted: its drafts still being edited can no longer be posted."""
    for draft in with_status(conn, ("draft",)):
        if draft.clip == clip:
            set_status(conn, draft.id, "discarded", only_from="draft")


def supersede_for_clip(conn: sqlite3.Connection, clip: tuple[str, str]) -> None:
    """A reviewed publishing package of the clip was queued: its open post
    drafts (being edited or waiting for review) are replaced by it."""
    for draft in with_status(conn, ("draft", "review_required")):
        if draft.clip == clip:
            set_status(conn, draft.id, "superseded", only_from=draft.status)


def settle_interrupted(db: Database) -> None:
    """A draft still "submitting" at start may have reached its platform: a person decides."""
    with db.unit(immediate=True) as conn:
        conn.execute("UPDATE drafts SET status = ? WHERE status = 'submitting'", (INTERRUPTED,))
