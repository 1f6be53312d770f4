"""The meme studio's tables.

meme_jobs          id, created, payload (the job state as JSON)
meme_feedback      job, filename (together the key), vote, line, created
meme_scout         key (the cleaned query), created, payload (the result list as JSON)
meme_scout_charges at: one row for each footage search that went to YouTube
"""

from __future__ import annotations

import json
import sqlite3
from typing import Any

from kelo_clips.core.db import script

MEMES = script("""
CREATE TABLE meme_jobs (
    id TEXT PRIMARY KEY,
    created REAL NOT NULL,
    payload TEXT NOT NULL
);
CREATE TABLE meme_feedback (
    job TEXT NOT NULL,
    filename TEXT NOT NULL,
    vote TEXT NOT NULL,
    line TEXT NOT NULL,
    created REAL NOT NULL,
    PRIMARY KEY (job, filename)
);
CREATE TABLE meme_scout (
    key TEXT PRIMARY KEY,
    created REAL NOT NULL,
    payload TEXT NOT NULL
);
CREATE TABLE meme_scout_charges (
    at REAL NOT NULL
);
""")

INTERRUPTED = "Generation was interrupted. Start a new batch."


def _load(text: str) -> Any:
    try:
        return json.loads(text)
    except ValueError:
        return None


def save_job(conn: sqlite3.Connection, state: dict[str, Any], created: float) -> None:
    conn.execute(
        "INSERT INTO meme_jobs (id, created, payload) VALUES (?, ?, ?) "
        "ON CONFLICT (id) DO UPDATE SET payload = excluded.payload",
        (state["id"], created, json.dumps(state, ensure_ascii=False)),
    )


def job(conn: sqlite3.Connection, job_id: str) -> dict[str, Any] | None:
    row = conn.execute("SELECT payload FROM meme_jobs WHERE id = ?", (job_id,)).fetchone()
    state = _load(row["payload"]) if row is not None else None
    return state if isinstance(state, dict) else None


def recent_jobs(conn: sqlite3.Connection, limit: int) -> list[dict[str, Any]]:
    rows = conn.execute("SELECT payload FROM meme_jobs ORDER BY created DESC, rowid DESC LIMIT ?", (limit,))
    return [state for row in rows if isinstance(state := _load(row["payload"]), dict)]


def settle_interrupted(conn: sqlite3.Connection) -> list[str]:
    """Jobs a closed worker left "working" end as interrupted; their ids."""
    settled: list[str] = []
    for row in conn.execute("SELECT id, payload FROM meme_jobs").fetchall():
        state = _load(row["payload"])
        if isinstance(state, dict) and state.get("status") == "working":
            state.update(status="error", message=INTERRUPTED, progress=0)
            conn.execute("UPDATE meme_jobs SET payload = ? WHERE id = ?", (json.dumps(state), row["id"]))
            settled.append(row["id"])
    return settled


def save_vote(conn: sqlite3.Connection, job_id: str, filename: str, vote: str, line: str, at: float) -> None:
    conn.execute(
        "INSERT INTO meme_feedback (job, filename, vote, line, created) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT (job, filename) DO UPDATE SET vote = excluded.vote, line = excluded.line, "
        "created = excluded.created",
        (job_id, filename, vote, line, at),
    )


def recent_votes(conn: sqlite3.Connection, limit: int) -> list[dict[str, str]]:
    rows = conn.execute(
        "SELECT vote, line FROM meme_feedback ORDER BY created DESC, rowid DESC LIMIT ?", (limit,)
    ).fetchall()
    return [{"vote": row["vote"], "line": row["line"]} for row in rows]


def stored_scout(conn: sqlite3.Connection, key: str) -> tuple[float, list[dict[str, Any]]] | None:
    row = conn.execute("SELECT created, payload FROM meme_scout WHERE key = ?", (key,)).fetchone()
    if row is None:
        return None
    found = _load(row["payload"])
    return (row["created"], found) if isinstance(found, list) else None


def store_scout(conn: sqlite3.Connection, key: str, created: float, found: list[dict[str, Any]]) -> None:
    conn.execute(
        "INSERT INTO meme_scout (key, created, payload) VALUES (?, ?, ?) "
        "ON CONFLICT (key) DO UPDATE SET created = excluded.created, payload = excluded.payload",
        (key, created, json.dumps(found, ensure_ascii=False)),
    )


def charge_search(conn: sqlite3.Connection, now: float, window: float, limit: int) -> bool:
    """Counts one search unless `limit` were counted within `window` seconds;
    call in an immediate transaction."""
    conn.execute("DELETE FROM meme_scout_charges WHERE at <= ?", (now - window,))
    (count,) = conn.execute("SELECT COUNT(*) FROM meme_scout_charges").fetchone()
    if count >= limit:
        return False
    conn.execute("INSERT INTO meme_scout_charges (at) VALUES (?)", (now,))
    return True


def saved_results(conn: sqlite3.Connection) -> list[dict[str, Any]]:
    """Every stored search result, newest search first."""
    found: list[dict[str, Any]] = []
    for row in conn.execute("SELECT payload FROM meme_scout ORDER BY created DESC"):
        items = _load(row["payload"])
        if isinstance(items, list):
            found += [item for item in items if isinstance(item, dict)]
    return found
