"""The discovery loop's first step, the automatic source scan; the steps after
it (place 10 and on) may use its picks."""

from __future__ import annotations

from kelo_clips.core.context import WorkerContext
from kelo_clips.core.loops import LoopStep
from kelo_clips.discovery.service import Discovery


def automatic_scan(context: WorkerContext) -> None:
    context.get(Discovery).automatic_scan()


STEPS = (LoopStep("discovery", 10, automatic_scan),)
