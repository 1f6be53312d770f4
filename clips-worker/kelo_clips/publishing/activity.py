"""Publishing work that a restart would interrupt: a post on its way to a platform."""

from __future__ import annotations

from kelo_clips.core.context import WorkerContext
from kelo_clips.publishing import service


def in_progress(context: WorkerContext) -> bool:
    return service.postings_in_flight(context.db)
