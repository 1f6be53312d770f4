"""The worker's periodic background loops.

Each loop runs its steps in order, then sleeps its interval, for as long as
the process lives. A step that raises is logged and skipped, so one
feature's failure never stops another feature or the loop itself. A domain
offers steps in its `loop.py` as `STEPS`, a sequence of `LoopStep`: which
loop, where in it (`order`, unique within the loop) and what to run.
"""

from __future__ import annotations

import logging
import threading
from collections.abc import Callable, Iterable
from dataclasses import dataclass

from kelo_clips.core.context import WorkerContext

log = logging.getLogger("kelo.clips")

Step = Callable[[], None]

# Every loop and its interval in seconds, in the order they start.
LOOPS: dict[str, float] = {"discovery": 60.0, "publishing": 12.0}


@dataclass(frozen=True)
class LoopStep:
    loop: str
    order: int
    run: Callable[[WorkerContext], None]


class BackgroundLoop:
    def __init__(self, name: str, interval: float) -> None:
        self.name = name
        self.interval = interval
        self.steps: list[Step] = []
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None

    def run_once(self) -> None:
        for step in list(self.steps):
            try:
                step()
            except Exception as exc:
                log.error("%s loop: %s failed: %r", self.name, getattr(step, "__name__", step), exc)

    def _run(self) -> None:
        while not self._stop.is_set():
            self.run_once()
            self._stop.wait(self.interval)

    @property
    def running(self) -> bool:
        return self._thread is not None and self._thread.is_alive()

    def start(self) -> None:
        if self._thread is None:
            self._thread = threading.Thread(target=self._run, name=f"{self.name}-loop", daemon=True)
            self._thread.start()

    def stop(self) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout=5)


def assemble(offered: Iterable[tuple[str, LoopStep]], context: WorkerContext) -> dict[str, BackgroundLoop]:
    """Every loop of LOOPS with the offered steps (domain name, step) in their order."""
    loops = {name: BackgroundLoop(name, interval) for name, interval in LOOPS.items()}
    placed: dict[tuple[str, int], str] = {}
    for domain, step in sorted(offered, key=lambda item: item[1].order):
        if step.loop not in loops:
            raise ValueError(f"{domain} offers a step for the unknown loop {step.loop!r}")
        if (step.loop, step.order) in placed:
            raise ValueError(
                f"{domain} and {placed[step.loop, step.order]} both take place {step.order} in the {step.loop} loop"
            )
        placed[step.loop, step.order] = domain
        loops[step.loop].steps.append(_bound(domain, step, context))
    return loops


def _bound(domain: str, step: LoopStep, context: WorkerContext) -> Step:
    def run() -> None:
        step.run(context)

    run.__name__ = f"{domain}.{getattr(step.run, '__name__', 'step')}"
    return run
