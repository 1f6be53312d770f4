"""The drafts table."""

from __future__ import annotations

from kelo_clips.core.db import script

# Written with IF NOT EXISTS: workers before schema versions made this same
# table, and their databases upgrade by keeping it.
DRAFTS = script("""
CREATE TABLE IF NOT EXISTS drafts (
    id TEXT PRIMARY KEY,
    payload TEXT NOT NULL,
    revision INTEGER NOT NULL DEFAULT 1,
    status TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS drafts_status ON drafts (status);
""")
