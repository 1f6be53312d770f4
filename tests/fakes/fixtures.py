"""pytest fixtures for the fakes: ``from fixtures import openai_fake`` in a
conftest.py (with tests/fakes on sys.path) makes them available to tests."""
from __future__ import annotations

import sys
from pathlib import Path
from typing import Iterator

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from openai_fake import OpenAIFake  # noqa: E402


@pytest.fixture
def openai_fake() -> Iterator[OpenAIFake]:
    """A fresh OpenAI fake on a free loopback port."""
    with OpenAIFake() as fake:
        yield fake
