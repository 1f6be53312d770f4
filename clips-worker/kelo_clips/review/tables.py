"""Publishing packages and the reviewed exports their postings send."""

from __future__ import annotations

from kelo_clips.core.db import script

PACKAGES = script("""
CREATE TABLE IF NOT EXISTS publishing_packages (
    id TEXT PRIMARY KEY,
    created REAL NOT NULL,
    payload TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS delivery_assets (
    post_id TEXT PRIMARY KEY,
    job_id TEXT NOT NULL,
    filename TEXT NOT NULL,
    video TEXT NOT NULL,
    cover TEXT NOT NULL,
    cover_ms INTEGER NOT NULL,
    sha256 TEXT NOT NULL
);
""")
