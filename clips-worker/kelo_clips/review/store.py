"""Stored publishing packages, their delivery assets, and the export paths they name.

A package's state is one JSON object; `created` in the table is the time of
its last save. Export paths are stored relative to the output folder and
are checked on every use: a stored path is only followed when it stays
inside the output folder and passes through no symbolic link, so a changed
record can never make the worker serve, send or delete another file.
"""

from __future__ import annotations

import hashlib
import json
import os
import re
import sqlite3
import stat
import time
from pathlib import Path, PurePosixPath
from typing import Any

from kelo_clips.core import errors
from kelo_clips.core.db import Database
from kelo_clips.publishing.posts import ReviewedExport

KEY = re.compile(r"[0-9a-f]{20}")
INTERRUPTED = "Preparation was interrupted. Reopen the publishing review."
UNSAFE_PATH = "Unsafe delivery path."
PIECE = 1 << 20


class UnsafePath(errors.Conflict):
    def __init__(self) -> None:
        super().__init__(UNSAFE_PATH)


def is_key(value: object) -> bool:
    return isinstance(value, str) and KEY.fullmatch(value) is not None


def save(conn: sqlite3.Connection, state: dict[str, Any]) -> None:
    conn.execute(
        "INSERT OR REPLACE INTO publishing_packages (id, created, payload) VALUES (?, ?, ?)",
        (state["id"], time.time(), json.dumps(state, ensure_ascii=False)),
    )


def load(conn: sqlite3.Connection, key: str) -> dict[str, Any] | None:
    row = conn.execute("SELECT payload FROM publishing_packages WHERE id = ?", (key,)).fetchone()
    if row is None:
        return None
    try:
        state = json.loads(row["payload"])
    except ValueError:
        return None
    return state if isinstance(state, dict) else None


def settle_interrupted(db: Database) -> None:
    """Packages a closed worker left "working" end in an error the person can act on."""
    with db.unit(immediate=True) as conn:
        for row in conn.execute("SELECT id FROM publishing_packages").fetchall():
            state = load(conn, row["id"])
            if state is not None and state.get("status") == "working":
                save(conn, {**state, "status": "error", "message": INTERRUPTED, "progress": 0})


def record_asset(conn: sqlite3.Connection, post_id: str, job_id: str, filename: str, export: ReviewedExport) -> None:
    conn.execute(
        "INSERT INTO delivery_assets (post_id, job_id, filename, video, cover, cover_ms, sha256) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        (post_id, job_id, filename, export.video, export.cover, export.cover_ms, export.sha256),
    )


def safe_path(output: Path, relative: object) -> Path:
    """The file a stored relative path names under `output`; UnsafePath when it
    leaves the folder or any part of it below the folder is a symbolic link."""
    if not isinstance(relative, str) or not relative or "\\" in relative or "\x00" in relative:
        raise UnsafePath()
    parts = PurePosixPath(relative).parts
    if PurePosixPath(relative).is_absolute() or any(part in ("", ".", "..") for part in parts):
        raise UnsafePath()
    current = output
    for part in parts:
        current = current / part
        try:
            if stat.S_ISLNK(os.lstat(current).st_mode):
                raise UnsafePath()
        except FileNotFoundError:
            break
    path = output.joinpath(*parts)
    if not path.resolve().is_relative_to(output.resolve()):
        raise UnsafePath()
    return path


def file_hash(path: Path) -> str:
    digest = hashlib.sha256()
    with path.open("rb") as handle:
        while piece := handle.read(PIECE):
            digest.update(piece)
    return digest.hexdigest()


def relative(output: Path, path: Path) -> str:
    return path.relative_to(output).as_posix()
