"""Daily work that a restart would interrupt: an approved batch being processed."""

from __future__ import annotations

from kelo_clips.core.context import WorkerContext
from kelo_clips.daily.service import Daily


def in_progress(context: WorkerContext) -> bool:
    return context.get(Daily).active
