"""The publishing queue's tables."""

from __future__ import annotations

from kelo_clips.core.db import script

# Version 1. Written with IF NOT EXISTS: workers before schema versions made
# these same tables, and their databases upgrade by keeping them.
POSTINGS = script("""
CREATE TABLE IF NOT EXISTS postings (
    id TEXT PRIMARY KEY,
    job_id TEXT NOT NULL,
    filename TEXT NOT NULL,
    platform TEXT NOT NULL,
    title TEXT NOT NULL,
    caption TEXT NOT NULL,
    visibility TEXT NOT NULL,
    scheduled_at TEXT NOT NULL,
    status TEXT NOT NULL,
    remote_json TEXT,
    error TEXT,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS postings_status ON postings (status, scheduled_at);
CREATE INDEX IF NOT EXISTS postings_clip ON postings (job_id, filename);
CREATE TABLE IF NOT EXISTS publishing_checks (
    post_id TEXT PRIMARY KEY,
    result_json TEXT NOT NULL
);
""")
