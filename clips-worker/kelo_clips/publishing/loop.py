"""The publishing loop's step: deliver the earliest due post, then maintain the queue."""

from __future__ import annotations

from kelo_clips.core.context import WorkerContext
from kelo_clips.core.loops import LoopStep
from kelo_clips.publishing.service import Publishing


def deliver_due(context: WorkerContext) -> None:
    context.get(Publishing).tick()


STEPS = (LoopStep("publishing", 10, deliver_due),)
