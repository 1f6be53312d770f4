"""The publishing queue's tables."""

from __future__ import annotations

import sqlite3

from kelo_clips.core.clock import normal_utc
from kelo_clips.core.db import script

# Version 1. Written with IF NOT EXISTS: workers before schema versions made
# these same tables, and their databases upgrade by keeping them.
POSTINGS = script("""
CREATE TABLE IF NOT EXISTS postings (
    id TEXT PRIMARY KEY,
    job_id TEXT NOT NULL,
    filename TEXT NOT NULL,
    platform TEXT NOT NULL,
    title TEXT NOT NULL,
    caption TEXT NOT NULL,
    visibility TEXT NOT NULL,
    scheduled_at TEXT NOT NULL,
    status TEXT NOT NULL,
    remote_json TEXT,
    error TEXT,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS postings_status ON postings (status, scheduled_at);
CREATE INDEX IF NOT EXISTS postings_clip ON postings (job_id, filename);
CREATE TABLE IF NOT EXISTS publishing_checks (
    post_id TEXT PRIMARY KEY,
    result_json TEXT NOT NULL
);
""")

# Version 2. The records of delivery, automatic removal and deletions a person asked for.
DELIVERY = script("""
CREATE TABLE IF NOT EXISTS delivery_slots (
    post_id TEXT PRIMARY KEY,
    platform TEXT NOT NULL,
    started_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS delivery_slots_platform ON delivery_slots (platform, started_at);
CREATE TABLE IF NOT EXISTS clip_cleanup (
    job_id TEXT NOT NULL,
    filename TEXT NOT NULL,
    deleted_at TEXT NOT NULL,
    freed_bytes INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (job_id, filename)
);
CREATE TABLE IF NOT EXISTS manual_deletions (
    job_id TEXT NOT NULL,
    filename TEXT NOT NULL,
    requested_at TEXT NOT NULL,
    PRIMARY KEY (job_id, filename)
);
""")


def normalise_times(conn: sqlite3.Connection) -> None:
    """Version 4. Earlier workers kept posting times as they came, with any
    offset, and "now" for immediate posts; rewrite every time that names an
    instant in the one stored UTC form, so that times compare as instants.
    An immediate post takes its creation time. Texts without an offset stay
    as they are (they never count as a time)."""
    rows = conn.execute("SELECT id, scheduled_at, created_at FROM postings").fetchall()
    for post_id, scheduled_at, created_at in rows:
        created = normal_utc(created_at) or created_at
        scheduled = normal_utc(created_at if scheduled_at == "now" else scheduled_at) or scheduled_at
        if (scheduled, created) != (scheduled_at, created_at):
            conn.execute(
                "UPDATE postings SET scheduled_at = ?, created_at = ? WHERE id = ?", (scheduled, created, post_id)
            )
    for post_id, started_at in conn.execute("SELECT post_id, started_at FROM delivery_slots").fetchall():
        started = normal_utc(started_at)
        if started is not None and started != started_at:
            conn.execute("UPDATE delivery_slots SET started_at = ? WHERE post_id = ?", (started, post_id))


# Version 10. The settings a person chose for a posting besides its privacy
# (for TikTok: interactions, disclosure, music confirmation), as JSON. A table
# of its own, so rows of `postings` keep their shape.
POSTING_OPTIONS = script("""
CREATE TABLE IF NOT EXISTS posting_options (
    post_id TEXT PRIMARY KEY,
    options_json TEXT NOT NULL
);
""")
