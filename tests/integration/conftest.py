from __future__ import annotations

from collections.abc import Iterator
from pathlib import Path

import pytest

from kelo_harness import Kelo


@pytest.fixture
def kelo(tmp_path: Path) -> Iterator[Kelo]:
    """A headless KELO on its usual port with an empty data directory."""
    with Kelo(data_dir=tmp_path / "data") as k:
        yield k
