"""Spacing of posts: each platform gets at most one post per 90 minutes.

A platform's *occupied times* are the times of its postings that still
count: the planned time of a post waiting for its turn, and the moment the
delivery began for a post that was sent (or its planned time when no
delivery was recorded). The *first free time* at or after a start is found
by walking the occupied times in order once, moving past each one that lies
within 90 minutes.
"""

from __future__ import annotations

import sqlite3
from collections.abc import Iterable
from datetime import datetime, timedelta

from kelo_clips.core.clock import parse_instant

SPACING = timedelta(seconds=5400)
TOLERANCE = timedelta(seconds=1)
COUNTING = ("approved", "sending", "submitted", "needs_review")


def occupied_times(conn: sqlite3.Connection, platform: str, *, exclude: str | None = None) -> list[datetime]:
    """The platform's occupied times, in ascending order; times without an offset are ignored."""
    marks = ",".join("?" * len(COUNTING))
    rows = conn.execute(
        "SELECT p.id, p.status, p.scheduled_at, s.started_at FROM postings p "
        f"LEFT JOIN delivery_slots s ON s.post_id = p.id WHERE p.platform = ? AND p.status IN ({marks})",
        (platform, *COUNTING),
    ).fetchall()
    times = []
    for row in rows:
        if row["id"] == exclude:
            continue
        text = row["scheduled_at"] if row["status"] == "approved" else row["started_at"] or row["scheduled_at"]
        moment = parse_instant(text)
        if moment is not None:
            times.append(moment)
    return sorted(times)


def first_free_time(start: datetime, occupied: Iterable[datetime]) -> datetime:
    candidate = start
    for taken in sorted(occupied):
        if abs(taken - candidate) < SPACING:
            candidate = taken + SPACING
    return candidate


def delivery_starts(conn: sqlite3.Connection, platform: str) -> list[datetime]:
    """When each delivery to the platform began (for a post sent ahead: its time)."""
    starts = [
        parse_instant(r[0])
        for r in conn.execute("SELECT started_at FROM delivery_slots WHERE platform = ?", (platform,))
    ]
    return [s for s in starts if s is not None]


def latest_delivery_start(conn: sqlite3.Connection, platform: str) -> datetime | None:
    known = delivery_starts(conn, platform)
    return max(known) if known else None
