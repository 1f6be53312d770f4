"""The OpenAI fake with the two calls of the clip engine.

`POST /v1/audio/transcriptions` answers a verbose transcription whose words
come from `transcripts` (one list per request, in order; afterwards no
words); `POST /v1/responses` answers `rubric(request_body)` as the output
text. These routes are registered ahead of the shared fake's own, so they
answer for the clip tests whatever the shared fake grows.
"""

from __future__ import annotations

import json
from collections.abc import Callable
from email.parser import BytesParser
from email.policy import HTTP
from typing import Any

from openai_fake import OpenAIFake, RecordedRequest, Reply, openai_error


def form_fields(req: RecordedRequest) -> dict[str, list[Any]]:
    """A multipart body's fields: texts, and (filename, bytes) for files."""
    head = f"Content-Type: {req.header('Content-Type')}\r\n\r\n".encode()
    message = BytesParser(policy=HTTP).parsebytes(head + req.body)
    fields: dict[str, list[Any]] = {}
    for part in message.iter_parts():
        name = str(part.get_param("name", header="content-disposition"))
        payload = part.get_payload(decode=True)
        payload = payload if isinstance(payload, bytes) else b""
        filename = part.get_filename()
        value = (filename, payload) if filename is not None else payload.decode()
        fields.setdefault(name, []).append(value)
    return fields


def rate_all(ratings: tuple[int, int, int, int, int] = (5, 5, 4, 5, 4)) -> Callable[[dict], str]:
    """A rubric answer that rates every shortlisted excerpt the same."""
    names = ("hook", "payoff", "emotion", "standalone", "editability")

    def answer(body: dict) -> str:
        items = json.loads(body["input"])
        return json.dumps(
            {
                "clips": [
                    {
                        "id": item["id"],
                        "ratings": dict(zip(names, ratings, strict=True)),
                        "title": f"Moment {item['id']}",
                        "hook": "A hook",
                        "caption": "A caption",
                        "reason": "Clear payoff.",
                    }
                    for item in items
                ]
            }
        )

    return answer


class ClipsOpenAIFake(OpenAIFake):
    name = "clips-openai-fake"

    def __init__(self) -> None:
        self.transcripts: list[list[dict[str, Any]]] = []
        self.rubric: Callable[[dict], str] = rate_all()
        super().__init__()

    def _register(self) -> None:
        self.add_route("POST", "/v1/audio/transcriptions", self._transcribe)
        self.add_route("POST", "/v1/responses", self._respond)
        super()._register()

    def _transcribe(self, req: RecordedRequest, _params: dict[str, str]) -> Reply:
        if denied := self.unauthorized(req):
            return denied
        fields = form_fields(req)
        if "file" not in fields or fields.get("model") != ["whisper-1"]:
            return openai_error(400, "Missing file or model.")
        words = self.transcripts.pop(0) if self.transcripts else []
        return Reply(
            body={
                "task": "transcribe",
                "language": "english",
                "duration": 1.0,
                "text": " ".join(w["word"] for w in words),
                "words": words,
                "segments": [],
            }
        )

    def _respond(self, req: RecordedRequest, _params: dict[str, str]) -> Reply:
        if denied := self.unauthorized(req):
            return denied
        body = req.json()
        text = self.rubric(body)
        return Reply(
            body={
                "id": "resp_fake",
                "object": "response",
                "created_at": 1700000000,
                "status": "completed",
                "model": body.get("model"),
                "parallel_tool_calls": True,
                "tool_choice": "auto",
                "tools": [],
                "output": [
                    {
                        "type": "message",
                        "id": "msg_fake",
                        "role": "assistant",
                        "status": "completed",
                        "content": [{"type": "output_text", "text": text, "annotations": []}],
                    }
                ],
            }
        )
