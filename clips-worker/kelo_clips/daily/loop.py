"""The daily tick, in the discovery loop after the automatic scan."""

from __future__ import annotations

from kelo_clips.core.context import WorkerContext
from kelo_clips.core.loops import LoopStep
from kelo_clips.daily.service import Daily


def daily_tick(context: WorkerContext) -> None:
    context.get(Daily).tick()


STEPS = (LoopStep("discovery", 20, daily_tick),)
