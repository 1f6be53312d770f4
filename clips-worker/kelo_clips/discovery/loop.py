"""The discovery loop's first step, the automatic source scan; the steps after
it (place 10 and on) may use its picks."""

from __future__ import annotations

from kelo_clips.core.context import WorkerContext
from kelo_clips.core.loops import LoopStep
from kelo_clips.discovery.actions import discovery_of


def automatic_scan(context: WorkerContext) -> None:
    discovery_of(context).automatic_scan()


STEPS = (LoopStep("discovery", 10, automatic_scan),)
