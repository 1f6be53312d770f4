"""The cache of AI-written post copy."""

from __future__ import annotations

from kelo_clips.core.db import script

POST_COPY = script("""
CREATE TABLE IF NOT EXISTS post_copy (
    cache_key TEXT PRIMARY KEY,
    payload TEXT NOT NULL,
    created REAL NOT NULL
);
""")
