"""Publishing work that a restart would interrupt: a post on its way to a
platform, or a publishing review being prepared."""

from __future__ import annotations

from kelo_clips.core.context import WorkerContext
from kelo_clips.publishing import service
from kelo_clips.publishing.packages import Packages


def in_progress(context: WorkerContext) -> bool:
    try:
        preparing = context.get(Packages).busy()
    except LookupError:
        preparing = False
    return preparing or service.postings_in_flight(context.db)
