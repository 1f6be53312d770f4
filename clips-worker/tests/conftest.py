from __future__ import annotations

from collections.abc import Iterator
from pathlib import Path

import pytest

from worker_process import WorkerProcess


@pytest.fixture
def data_root(tmp_path: Path) -> Path:
    root = tmp_path / "data"
    root.mkdir()
    return root


@pytest.fixture
def start_worker(data_root: Path) -> Iterator:
    """Starts real workers on the test's data root; all are stopped at the end."""
    started: list[WorkerProcess] = []

    def start(**env: str) -> WorkerProcess:
        worker = WorkerProcess(data_root, **env).start()
        started.append(worker)
        return worker

    yield start
    for worker in started:
        worker.stop()
