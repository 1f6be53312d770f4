"""Source discovery's tables: stored scans, imported sources and the daily scan budget.

source_scans    key (SHA-256 of provider, line feed, query), created, result JSON
source_imports  url (canonical link), job_id, created: every imported or importing source
source_budget   day (ISO date in UTC), count of charged scans
"""

from __future__ import annotations

import hashlib
import json
import sqlite3
from datetime import date, timedelta
from typing import Any

from kelo_clips.core.db import script

# Written with IF NOT EXISTS: workers before schema versions made these same
# tables, and their databases upgrade by keeping them.
SOURCES = script("""
CREATE TABLE IF NOT EXISTS source_scans (
    key TEXT PRIMARY KEY,
    created TEXT NOT NULL,
    result TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS source_imports (
    url TEXT PRIMARY KEY,
    job_id TEXT NOT NULL,
    created TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS source_budget (
    day TEXT PRIMARY KEY,
    count INTEGER NOT NULL DEFAULT 0
);
""")

BUDGET_KEEP_DAYS = 7


def scan_key(provider: str, query: str) -> str:
    return hashlib.sha256(f"{provider}\n{query}".encode()).hexdigest()


def stored_scan(conn: sqlite3.Connection, key: str) -> tuple[str, dict[str, Any]] | None:
    """(created, result) of the scan stored under key; None when absent or unreadable."""
    row = conn.execute("SELECT created, result FROM source_scans WHERE key = ?", (key,)).fetchone()
    if row is None:
        return None
    try:
        result = json.loads(row["result"])
    except ValueError:
        return None
    return (row["created"], result) if isinstance(result, dict) else None


def store_scan(conn: sqlite3.Connection, key: str, created: str, result: dict[str, Any]) -> None:
    conn.execute(
        "INSERT INTO source_scans (key, created, result) VALUES (?, ?, ?) "
        "ON CONFLICT (key) DO UPDATE SET created = excluded.created, result = excluded.result",
        (key, created, json.dumps(result, ensure_ascii=False)),
    )


def imported(conn: sqlite3.Connection) -> set[str]:
    return {row["url"] for row in conn.execute("SELECT url FROM source_imports")}


def charge_scan(conn: sqlite3.Connection, today: date, limit: int) -> bool:
    """Counts one scan for today unless `limit` were already charged; call in an
    immediate transaction. Rows older than a week are dropped."""
    day = today.isoformat()
    row = conn.execute("SELECT count FROM source_budget WHERE day = ?", (day,)).fetchone()
    if row is not None and row["count"] >= limit:
        return False
    conn.execute(
        "INSERT INTO source_budget (day, count) VALUES (?, 1) ON CONFLICT (day) DO UPDATE SET count = count + 1",
        (day,),
    )
    conn.execute("DELETE FROM source_budget WHERE day < ?", ((today - timedelta(days=BUDGET_KEEP_DAYS)).isoformat(),))
    return True


def claim_import(conn: sqlite3.Connection, url: str, job_id: str, created: str) -> bool:
    """Records the source as importing by job_id; False when it was imported before."""
    cursor = conn.execute(
        "INSERT INTO source_imports (url, job_id, created) VALUES (?, ?, ?) ON CONFLICT (url) DO NOTHING",
        (url, job_id, created),
    )
    return cursor.rowcount == 1


def release_import(conn: sqlite3.Connection, url: str, job_id: str) -> None:
    """Forgets the source's import by job_id, so that the link can be imported again."""
    conn.execute("DELETE FROM source_imports WHERE url = ? AND job_id = ?", (url, job_id))


def import_jobs(conn: sqlite3.Connection) -> list[tuple[str, str]]:
    return [(row["url"], row["job_id"]) for row in conn.execute("SELECT url, job_id FROM source_imports")]
