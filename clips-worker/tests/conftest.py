from __future__ import annotations

import sys
from collections.abc import Iterator
from pathlib import Path

import pytest

from worker_process import WorkerProcess

NETNS = Path(__file__).resolve().parents[2] / "scripts" / "netns"


def pytest_configure(config: pytest.Config) -> None:
    """With pytest-xdist (`-n`), each test process runs in a network namespace
    of its own, so tests that listen on the worker's fixed ports (and the
    fakes on theirs) run side by side. A module's tests that share one
    expensive fixture stay in one process with `--dist loadgroup`."""
    config.addinivalue_line("markers", "xdist_group(name): tests that run in the same test process")
    specs = getattr(config.option, "tx", None)
    if specs and not hasattr(config, "workerinput"):
        config.option.tx = [spec if "python=" in spec else f"{spec}//python={NETNS} {sys.executable}" for spec in specs]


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
