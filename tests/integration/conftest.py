from __future__ import annotations

import sys
from pathlib import Path
from typing import Iterator

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from kelo_harness import Kelo  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes"))
from fixtures import openai_fake  # noqa: E402,F401 - a fixture for the tests here


@pytest.fixture
def kelo(tmp_path: Path) -> Iterator[Kelo]:
    """A headless KELO on its usual port with an empty data directory."""
    with Kelo(data_dir=tmp_path / "data") as k:
        yield k
