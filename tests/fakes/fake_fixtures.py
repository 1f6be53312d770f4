"""pytest fixtures for the fakes, for a conftest.py's ``pytest_plugins``
(with tests/fakes on the path)."""

from __future__ import annotations

from collections.abc import Iterator

import pytest

from openai_fake import OpenAIFake


@pytest.fixture
def openai_fake() -> Iterator[OpenAIFake]:
    """A fresh OpenAI fake on a free loopback port."""
    with OpenAIFake() as fake:
        yield fake
