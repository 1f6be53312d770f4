"""The OpenAI fake set up as the worker's API address for creative requests,
and a reply builder for their JSON answers."""

from __future__ import annotations

import json
from collections.abc import Iterator

import pytest

from kelo_clips.post_copy import creative
from openai_fake import OpenAIFake
from responses_fake import message, plain, response

KEY = "sk-test-creative-key-0000000000"


def answer(value: object) -> object:
    """A Responses reply whose output text is `value` as JSON (a str is sent as is)."""
    text = value if isinstance(value, str) else json.dumps(value)
    return plain(response([message(text)]))


@pytest.fixture
def openai(monkeypatch: pytest.MonkeyPatch) -> Iterator[OpenAIFake]:
    """The OpenAI fake as the worker's API address, with a key and the default model."""
    with OpenAIFake() as fake:
        monkeypatch.setenv("KELO_OPENAI_BASE_URL", fake.api_base)
        monkeypatch.setenv("OPENAI_API_KEY", KEY)
        monkeypatch.delenv("KELO_COPY_MODEL", raising=False)
        monkeypatch.delenv("KELO_DESKTOP_PROFILE", raising=False)
        creative.use_key_refresh(None)
        yield fake
