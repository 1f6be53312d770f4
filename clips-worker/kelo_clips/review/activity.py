"""Review work that a restart would interrupt: a publishing package being prepared."""

from __future__ import annotations

from kelo_clips.core.context import WorkerContext
from kelo_clips.review.service import Packages


def in_progress(context: WorkerContext) -> bool:
    try:
        return context.get(Packages).busy()
    except LookupError:
        return False
