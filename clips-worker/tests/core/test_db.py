"""Schema versions: every database an earlier worker left behind upgrades in place."""

from __future__ import annotations

import sqlite3
from pathlib import Path
from typing import Any

import pytest

from kelo_clips.core.db import Database, Migration, migrate, schema_version, script
from kelo_clips.schema import MIGRATIONS

# The database as workers without schema versions wrote it (user_version 0).
UNVERSIONED = """
CREATE TABLE IF NOT EXISTS postings (
    id TEXT PRIMARY KEY, job_id TEXT NOT NULL, filename TEXT NOT NULL, platform TEXT NOT NULL,
    title TEXT NOT NULL, caption TEXT NOT NULL, visibility TEXT NOT NULL, scheduled_at TEXT NOT NULL,
    status TEXT NOT NULL, remote_json TEXT, error TEXT, created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS postings_status ON postings (status, scheduled_at);
CREATE INDEX IF NOT EXISTS postings_clip ON postings (job_id, filename);
CREATE TABLE IF NOT EXISTS publishing_checks (post_id TEXT PRIMARY KEY, result_json TEXT NOT NULL);
INSERT INTO postings VALUES ('p1', 'aaaaaaaaaaaaaaaaaa', 'clip_01.mp4', 'youtube', 'T', 'C', 'public',
    '2026-01-01T10:00:00+00:00', 'submitted', '{"id": "abcdefghijk"}', NULL, '2026-01-01T09:00:00+00:00');
INSERT INTO postings VALUES ('p2', 'aaaaaaaaaaaaaaaaaa', 'clip_02.mp4', 'tiktok', 'T', 'C', 'public',
    '2026-01-02T10:00:00+00:00', 'needs_review', NULL, 'Worker closed during submission.', '2026-01-01T09:00:00+00:00');
INSERT INTO publishing_checks VALUES ('p1', '{"state": "live"}');
"""


def unversioned_database(path: Path) -> Database:
    with sqlite3.connect(path) as conn:
        conn.executescript(UNVERSIONED)
    conn.close()
    return Database(path)


def contents(db: Database) -> dict[str, list[dict[str, Any]]]:
    with db.unit() as conn:
        tables = [r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
        return {t: [dict(r) for r in conn.execute(f'SELECT * FROM "{t}"')] for t in tables}


@pytest.mark.parametrize("version", range(len(MIGRATIONS)))
def test_every_earlier_version_upgrades_in_place(tmp_path: Path, version: int) -> None:
    path = tmp_path / "queue.sqlite3"
    db = unversioned_database(path)
    assert migrate(db, MIGRATIONS[:version]) == version  # as the worker of that version left it
    before, inode = contents(db), path.stat().st_ino
    assert migrate(db, MIGRATIONS) == len(MIGRATIONS)
    after = contents(db)
    assert path.stat().st_ino == inode
    for table, rows in before.items():
        for row in rows:  # every row survives; later versions may only add columns
            assert any(row.items() <= new.items() for new in after[table]), (table, row)


def test_new_database_gets_every_table_and_a_second_run_changes_nothing(tmp_path: Path) -> None:
    db = Database(tmp_path / "queue.sqlite3")
    assert migrate(db, MIGRATIONS) == len(MIGRATIONS)
    assert {"postings", "publishing_checks"} <= set(contents(db))
    assert migrate(db, MIGRATIONS) == len(MIGRATIONS)


def test_a_failing_migration_leaves_the_database_at_the_version_before(tmp_path: Path) -> None:
    db = unversioned_database(tmp_path / "queue.sqlite3")

    def half_done(conn: sqlite3.Connection) -> None:
        script("CREATE TABLE later (id TEXT);")(conn)
        conn.execute("UPDATE postings SET status = 'cancelled'")
        raise sqlite3.OperationalError("disk I/O error")

    broken = (*MIGRATIONS, Migration(len(MIGRATIONS) + 1, "later", half_done))
    with pytest.raises(sqlite3.OperationalError):
        migrate(db, broken)
    assert schema_version(db) == len(MIGRATIONS)
    assert "later" not in contents(db)
    assert {r["status"] for r in contents(db)["postings"]} == {"submitted", "needs_review"}


@pytest.mark.parametrize("numbers", [(2,), (1, 1), (1, 3)])
def test_migrations_must_be_numbered_in_order(tmp_path: Path, numbers: tuple[int, ...]) -> None:
    listed = [Migration(n, f"step {n}", script("SELECT 1;")) for n in numbers]
    with pytest.raises(ValueError, match="numbered"):
        migrate(Database(tmp_path / "queue.sqlite3"), listed)
