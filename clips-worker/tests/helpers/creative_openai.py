"""The OpenAI fake set up as the worker's API address for creative requests,
and a reply builder for their JSON answers.

Scripted replies (`script_responses`) answer first; otherwise a creative
request is answered by `answers[name]` (its JSON-schema format name) called
with the request body, and anything else as the shared fake answers.
"""

from __future__ import annotations

import json
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

from fake_server import RecordedRequest, Reply
from kelo_clips.post_copy import creative
from openai_fake import OpenAIFake
from responses_fake import message, plain, response

KEY = "sk-test-creative-key-0000000000"


def answer(value: object) -> Reply:
    """A Responses reply whose output text is `value` as JSON (a str is sent as is)."""
    text = value if isinstance(value, str) else json.dumps(value)
    return plain(response([message(text)]))


class CreativeOpenAIFake(OpenAIFake):
    def __init__(self) -> None:
        self.answers: dict[str, Callable[[dict], object]] = {}
        super().__init__()

    def _responses(self, req: RecordedRequest, params: dict[str, str]) -> Reply:
        body = req.json()
        name = ((body.get("text") or {}).get("format") or {}).get("name")
        if name in self.answers and not self.unauthorized(req):
            return answer(self.answers[name](body))
        return super()._responses(req, params)

    def named(self, name: str) -> list[dict]:
        """The bodies of the creative requests sent under `name`."""
        bodies = [r.json() for r in self.response_requests()]
        return [b for b in bodies if ((b.get("text") or {}).get("format") or {}).get("name") == name]


@pytest.fixture
def openai(clean_env: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[CreativeOpenAIFake]:
    """The OpenAI fake as the worker's API address, with a key and the default model."""
    with CreativeOpenAIFake() as fake:
        monkeypatch.setenv("KELO_OPENAI_BASE_URL", fake.api_base)
        monkeypatch.setenv("OPENAI_API_KEY", KEY)
        monkeypatch.delenv("KELO_COPY_MODEL", raising=False)
        monkeypatch.delenv("KELO_DESKTOP_PROFILE", raising=False)
        creative.use_key_refresh(None)
        yield fake
