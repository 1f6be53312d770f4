"""The worker's periodic background loops.

Each loop runs its steps in order, then sleeps its interval, for as long as
the process lives. A step that raises is logged and skipped, so one
feature's failure never stops another feature or the loop itself. Features
add their steps to a loop's `steps` list at start-up.
"""
from __future__ import annotations

import logging
import threading
from collections.abc import Callable

log = logging.getLogger("kelo.clips")

Step = Callable[[], None]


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
