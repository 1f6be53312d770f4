"""Builders for the fake Responses API (POST /v1/responses): response
objects, output items, streamed events and the replies that carry them.

A test scripts a turn as a list of replies, one per request the client will
send, for example::

    fake.script_responses(
        stream([searching(), text_delta("Hel"), text_delta("lo"),
                completed(response([message("Hello")]))]),
    )

Raw pieces (CRLF lines, data split over several lines, pauses, an early
close, an overlong line) go straight into ``Reply(pieces=[...])``.
"""

from __future__ import annotations

import itertools
import json
from collections.abc import Iterable
from typing import Any

from fake_server import RecordedRequest, Reply, sse

__all__ = ["sse"]  # re-exported for tests that build pieces by hand

PATH = "/v1/responses"
DEFAULT_TEXT = "Hello from the fake."
SSE_HEADERS = {"Content-Type": "text/event-stream; charset=utf-8"}

_ids = itertools.count(1)


def _id(prefix: str) -> str:
    return f"{prefix}_{next(_ids):06d}"


# ------------------------------------------------------------ output items
def url_citation(url: str, title: str, start: int, end: int) -> dict[str, Any]:
    return {"type": "url_citation", "url": url, "title": title, "start_index": start, "end_index": end}


def message(
    text: str = DEFAULT_TEXT, annotations: Iterable[dict[str, Any]] = (), refusal: str | None = None
) -> dict[str, Any]:
    """An assistant message item: an optional refusal part, then the text."""
    content: list[dict[str, Any]] = []
    if refusal is not None:
        content.append({"type": "refusal", "refusal": refusal})
    if text:
        content.append({"type": "output_text", "text": text, "annotations": list(annotations), "logprobs": []})
    return {"id": _id("msg"), "type": "message", "status": "completed", "role": "assistant", "content": content}


def function_call(name: str, arguments: dict[str, Any] | str, call_id: str | None = None) -> dict[str, Any]:
    args = arguments if isinstance(arguments, str) else json.dumps(arguments)
    return {
        "id": _id("fc"),
        "type": "function_call",
        "status": "completed",
        "name": name,
        "arguments": args,
        "call_id": call_id or _id("call"),
    }


def reasoning(encrypted: str = "gAAAAA-encrypted-reasoning") -> dict[str, Any]:
    return {"id": _id("rs"), "type": "reasoning", "summary": [], "encrypted_content": encrypted}


def web_search_call() -> dict[str, Any]:
    return {
        "id": _id("ws"),
        "type": "web_search_call",
        "status": "completed",
        "action": {"type": "search", "query": "fake query"},
    }


def response(output: Iterable[dict[str, Any]] = (), status: str = "completed") -> dict[str, Any]:
    return {
        "id": _id("resp"),
        "object": "response",
        "created_at": 1700000000,
        "status": status,
        "model": "gpt-5-mini",
        "output": list(output),
        "usage": {"input_tokens": 1, "output_tokens": 1},
    }


# ---------------------------------------------------------- stream events
def text_delta(text: str) -> dict[str, Any]:
    return {
        "type": "response.output_text.delta",
        "item_id": "msg_x",
        "output_index": 0,
        "content_index": 0,
        "delta": text,
    }


def refusal_delta(text: str) -> dict[str, Any]:
    return {"type": "response.refusal.delta", "item_id": "msg_x", "output_index": 0, "content_index": 0, "delta": text}


def searching() -> dict[str, Any]:
    return {"type": "response.web_search_call.searching", "item_id": "ws_x", "output_index": 0}


def created() -> dict[str, Any]:
    return {"type": "response.created", "response": response(status="in_progress")}


def completed(resp: dict[str, Any] | None = None) -> dict[str, Any]:
    return {"type": "response.completed", "response": resp if resp is not None else response([message()])}


def incomplete() -> dict[str, Any]:
    return {"type": "response.incomplete", "response": response(status="incomplete")}


def failed() -> dict[str, Any]:
    return {"type": "response.failed", "response": response(status="failed")}


# ------------------------------------------------------------------ replies
def plain(resp: dict[str, Any] | None = None) -> Reply:
    """A blocking answer: the response object as the body."""
    return Reply(body=resp if resp is not None else response([message()]))


def stream(events: Iterable[dict[str, Any] | str], delay: float = 0.0, close_after: int | None = None) -> Reply:
    """A streamed answer; delay pauses before every event."""
    return Reply(pieces=sse(events, delay), headers=dict(SSE_HEADERS), close_after=close_after)


def raw_stream(pieces: list[Any]) -> Reply:
    """A streamed answer made of raw text pieces or (pause, text) pairs."""
    return Reply(pieces=pieces, headers=dict(SSE_HEADERS))


def answer_events(text: str, resp: dict[str, Any] | None = None, chunk: int = 8) -> list[dict[str, Any]]:
    """Deltas of text in small pieces, then the completed response."""
    deltas = [text_delta(text[i : i + chunk]) for i in range(0, len(text), chunk)]
    return [created(), *deltas, completed(resp if resp is not None else response([message(text)]))]


def default_reply(req: RecordedRequest) -> Reply:
    """The answer when nothing was scripted: a short text, streamed when asked."""
    try:
        streamed = bool(req.json().get("stream"))
    except (ValueError, AttributeError):
        return Reply(status=400, body={"error": {"message": "invalid JSON body", "type": "invalid_request_error"}})
    if streamed:
        return stream([*answer_events(DEFAULT_TEXT), "[DONE]"])
    return plain()
