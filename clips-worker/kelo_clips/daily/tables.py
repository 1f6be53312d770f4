"""The daily batches' table: one batch per local day.

daily_clips   day (the plan's local ISO date), payload (the batch as JSON)
"""

from __future__ import annotations

import json
import sqlite3
from collections.abc import Iterable
from typing import Any

from kelo_clips.core.db import script

DAILY = script("""
CREATE TABLE IF NOT EXISTS daily_clips (
    day TEXT PRIMARY KEY,
    payload TEXT NOT NULL
);
""")


def _batch(payload: str) -> dict[str, Any] | None:
    try:
        batch = json.loads(payload)
    except ValueError:
        return None
    return batch if isinstance(batch, dict) else None


def batch(conn: sqlite3.Connection, day: str) -> dict[str, Any] | None:
    """The day's batch; None when there is none or it cannot be read."""
    row = conn.execute("SELECT payload FROM daily_clips WHERE day = ?", (day,)).fetchone()
    return None if row is None else _batch(row["payload"])


def save(conn: sqlite3.Connection, batch: dict[str, Any]) -> None:
    conn.execute(
        "INSERT INTO daily_clips (day, payload) VALUES (?, ?) "
        "ON CONFLICT (day) DO UPDATE SET payload = excluded.payload",
        (batch["day"], json.dumps(batch, ensure_ascii=False)),
    )


def recent(conn: sqlite3.Connection, limit: int | None = None) -> list[dict[str, Any]]:
    """Stored batches, newest day first (every one without a limit)."""
    query = "SELECT payload FROM daily_clips ORDER BY day DESC"
    rows = conn.execute(query + " LIMIT ?", (limit,)) if limit is not None else conn.execute(query)
    return [b for b in (_batch(row["payload"]) for row in rows) if b is not None]


def any_in(conn: sqlite3.Connection, statuses: Iterable[str]) -> bool:
    wanted = set(statuses)
    return any(b.get("status") in wanted for b in recent(conn))
