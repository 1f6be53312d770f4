"""Posting times written by earlier workers, in any offset, become the one stored UTC form."""

from __future__ import annotations

from pathlib import Path

import pytest

from kelo_clips.core.db import Database, migrate
from kelo_clips.schema import MIGRATIONS


@pytest.mark.parametrize(
    "scheduled_at, created_at, stored",
    [
        (
            "2026-01-01T12:00:00+02:00",
            "2025-12-31T23:00:00-01:00",
            ("2026-01-01T10:00:00+00:00", "2026-01-01T00:00:00+00:00"),
        ),
        (
            "2026-01-01T10:00:00Z",
            "2026-01-01T09:00:00.250000+00:00",
            ("2026-01-01T10:00:00+00:00", "2026-01-01T09:00:00+00:00"),
        ),
        ("now", "2026-01-01T09:00:00+00:00", ("2026-01-01T09:00:00+00:00", "2026-01-01T09:00:00+00:00")),
        # Without an offset a text names no instant: it stays as it was.
        ("2026-01-01 10:00", "2026-01-01T09:00:00+00:00", ("2026-01-01 10:00", "2026-01-01T09:00:00+00:00")),
    ],
)
def test_posting_times_are_normalised(
    tmp_path: Path, scheduled_at: str, created_at: str, stored: tuple[str, str]
) -> None:
    db = Database(tmp_path / "queue.sqlite3")
    migrate(db, MIGRATIONS[:3])
    with db.unit(immediate=True) as conn:
        conn.execute(
            "INSERT INTO postings (id, job_id, filename, platform, title, caption, visibility, scheduled_at, status, "
            "created_at) VALUES ('p', 'j', 'clip_01.mp4', 'youtube', 'T', 'C', 'public', ?, 'submitted', ?)",
            (scheduled_at, created_at),
        )
        conn.execute("INSERT INTO delivery_slots VALUES ('p', 'youtube', ?)", (scheduled_at,))
    migrate(db, MIGRATIONS)
    with db.unit() as conn:
        row = conn.execute("SELECT scheduled_at, created_at FROM postings").fetchone()
        (started_at,) = conn.execute("SELECT started_at FROM delivery_slots").fetchone()
    assert tuple(row) == stored
    assert started_at == (stored[0] if scheduled_at != "now" else "now")
