"""Draft work that a restart would interrupt: a reviewed draft being handed over."""

from __future__ import annotations

from kelo_clips.core.context import WorkerContext


def in_progress(context: WorkerContext) -> bool:
    with context.db.unit() as conn:
        return conn.execute("SELECT 1 FROM drafts WHERE status = 'submitting' LIMIT 1").fetchone() is not None
