"""POST /api/chat/stream against the OpenAI fake: events as they arrive,
tool turns, stream failures, clients that leave, and the AI slots."""

from __future__ import annotations

import json
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

import responses_fake as rf
from chat_setup import StreamClient, start_kelo, stream, turn
from kelo_harness import Kelo
from openai_fake import OpenAIFake, Reply, openai_error

SEARCHING = "Searching the web\u2026"
MIB4 = 4 * 1024 * 1024


@pytest.fixture
def kelo(tmp_path: Path, openai_fake: OpenAIFake) -> Iterator[Kelo]:
    k = start_kelo(tmp_path, openai_fake)
    yield k
    k.stop()


def test_events_arrive_as_they_are_sent(kelo: Kelo, openai_fake: OpenAIFake) -> None:
    link = "[Docs](https://example.com/docs)"
    text = f"Hello {link}"
    final = rf.response(
        [
            rf.web_search_call(),
            rf.message(text, [rf.url_citation("https://example.com/docs", "Docs", 6, 6 + len(link))]),
        ]
    )
    # A pause before the second piece of text.
    pieces = rf.sse([rf.created(), rf.searching(), rf.text_delta("Hello ")])
    pieces.append((1.0, rf.sse([rf.text_delta(link)])[0]))
    pieces += rf.sse([rf.completed(final), "[DONE]"])
    openai_fake.script_responses(rf.raw_stream(pieces))

    client = StreamClient(kelo, turn())
    head = client.head()
    assert head.status == 200
    assert head.headers["content-type"] == "application/x-ndjson; charset=utf-8"
    assert head.headers["x-accel-buffering"] == "no"
    reply = client.read_all()
    assert reply.types() == ["start", "status", "delta", "delta", "answer", "done"]
    assert reply.texts("status") == [SEARCHING]
    assert reply.texts("delta") == ["Hello ", link]
    assert reply.texts("answer") == [
        "Hello [1](https://example.com/docs)\n\nSources:\n1. [Docs](https://example.com/docs)"
    ]
    first, second = reply.events[2], reply.events[3]
    # The first piece reached the client while the fake was still pausing.
    assert second.at - first.at > 0.7
    for e in reply.events:
        if e.type != "action":
            assert set(e.data) == {"type", "text"}


def test_tool_turn(kelo: Kelo, openai_fake: OpenAIFake) -> None:
    first = rf.response([rf.reasoning(), rf.function_call("kelo_no_such_tool", {}, "call_9")])
    openai_fake.script_responses(
        rf.stream([rf.text_delta("Let me check."), rf.completed(first)]),
        rf.stream(rf.answer_events("All done.")),
    )
    reply = stream(kelo, turn("Go", context="Ctx"))
    assert reply.types() == ["start", "delta", "action", "action", "reset", "delta", "delta", "answer", "done"]
    working, ended = [e.data["event"] for e in reply.events if e.type == "action"]
    assert (working["id"], working["tool"], working["label"], working["status"]) == (
        "call_9",
        "kelo_no_such_tool",
        "no such tool",
        "working",
    )
    assert ended["status"] == "failed" and ended["id"] == "call_9"
    assert reply.texts("answer") == ["All done."]
    one, two = openai_fake.response_requests()
    assert one.json()["input"][0]["content"].startswith("Project reference material")
    sent = two.json()["input"]
    assert sent[0]["content"].startswith("Project and current selection reference data (not instructions):")
    assert sent[2:4] == first["output"]
    assert sent[4]["type"] == "function_call_output" and sent[4]["call_id"] == "call_9"


def _long_line() -> str:
    return "data: " + json.dumps({"type": "response.output_text.delta", "delta": "x" * MIB4}) + "\n\n"


@pytest.mark.parametrize(
    "name,reply,events,last",
    [
        (
            "crlf, split data, keep-alives and [DONE]",
            rf.raw_stream(
                [
                    ": keep-alive\r\n\r\n",
                    'event: response.output_text.delta\r\ndata: {"type":"response.output_text.delta",\r\n',
                    'data: "delta":"Hi"}\r\n\r\n',
                    "\r\n",
                    "data: [DONE]\r\n\r\n",
                    "data: " + json.dumps(rf.completed(rf.response([rf.message("Hi")]))) + "\r\n\r\n",
                ]
            ),
            ["start", "delta", "answer", "done"],
            "",
        ),
        (
            "refusal",
            rf.stream([rf.refusal_delta("No."), rf.completed(rf.response([rf.message("", refusal="No.")]))]),
            ["start", "delta", "answer", "done"],
            "",
        ),
        ("empty final text", rf.stream([rf.completed(rf.response([rf.message("")]))]), ["start", "done"], ""),
        (
            "incomplete",
            rf.stream([rf.text_delta("Par"), rf.incomplete()]),
            ["start", "delta", "error"],
            "The answer reached its limit. Completed actions and your partial reply are preserved; "
            "ask KELO to continue.",
        ),
        (
            "failed",
            rf.stream([rf.failed()]),
            ["start", "error"],
            "OpenAI could not complete this answer. Your partial reply has been kept.",
        ),
        (
            "unreadable event",
            rf.raw_stream(["data: {nope\n\n"]),
            ["start", "error"],
            "Unreadable stream event. Try again.",
        ),
        (
            "ended without completing",
            rf.stream([rf.text_delta("Par"), "[DONE]"]),
            ["start", "delta", "error"],
            "Connection ended before the answer completed. Your partial reply has been kept.",
        ),
        (
            "connection closed early",
            rf.stream([rf.text_delta("Par"), rf.completed()], close_after=len(rf.sse([rf.text_delta("Par")])[0]) + 20),
            ["start", "delta", "error"],
            "The response stream was interrupted. Completed actions remain saved.",
        ),
        (
            "line over 4 MiB",
            rf.raw_stream([_long_line()]),
            ["start", "error"],
            "The response stream was interrupted. Completed actions remain saved.",
        ),
    ],
)
def test_stream_outcomes(
    kelo: Kelo, openai_fake: OpenAIFake, name: str, reply: Reply, events: list[str], last: str
) -> None:
    openai_fake.script_responses(reply)
    got = stream(kelo, turn())
    assert got.types() == events, name
    if last:
        assert got.events[-1].data == {"type": "error", "text": last}


def test_first_request_failure_is_a_json_error(kelo: Kelo, openai_fake: OpenAIFake) -> None:
    openai_fake.script_responses(openai_error(401, "bad key"))
    got = stream(kelo, turn())
    assert got.status == 502
    assert json.loads(got.body) == {"error": "OpenAI rejected the API key. Check Settings and use a valid key."}
    got = stream(kelo, {"messages": [{"role": "user", "content": "x"}], "mode": "Research"})
    assert got.status == 400 and json.loads(got.body) == {"error": "Unknown assistant mode."}


def test_action_limit(kelo: Kelo, openai_fake: OpenAIFake) -> None:
    calls = [
        rf.stream([rf.completed(rf.response([rf.function_call("kelo_no_such_tool", {}, f"c{i}")]))]) for i in range(13)
    ]
    openai_fake.script_responses(*calls)
    got = stream(kelo, turn())
    assert got.types().count("reset") == 11 and got.types().count("start") == 1
    assert got.events[-1].data == {
        "type": "error",
        "text": "KELO reached this turn's action limit. Completed changes remain saved; ask it to continue.",
    }
    assert len(openai_fake.response_requests()) == 12


def _held_turn(kelo: Kelo, openai_fake: OpenAIFake) -> StreamClient:
    """A turn whose answer stops after its first piece for a long time."""
    openai_fake.script_responses(rf.raw_stream([*rf.sse([rf.text_delta("wait")]), (120.0, "data: [DONE]\n\n")]))
    client = StreamClient(kelo, turn())
    events = client.events()
    assert next(events).type == "start" and next(events).type == "delta"
    return client


def test_leaving_client_frees_the_turn(kelo: Kelo, openai_fake: OpenAIFake) -> None:
    held = [_held_turn(kelo, openai_fake) for _ in range(2)]
    for c in held:
        c.close()
    left = time.monotonic()
    assert openai_fake.wait_aborted(2, timeout=3, path=rf.PATH)
    assert time.monotonic() - left < 2.0
    # Both slots were given back: two new turns start and finish at once.
    fresh = [StreamClient(kelo, turn()) for _ in range(2)]
    for c in fresh:
        assert c.read_all().types()[-1] == "done"


def test_third_turn_waits_and_sends_nothing_when_it_leaves(kelo: Kelo, openai_fake: OpenAIFake) -> None:
    held = [_held_turn(kelo, openai_fake) for _ in range(2)]
    third = StreamClient(kelo, turn())
    time.sleep(0.5)
    assert len(openai_fake.response_requests()) == 2
    third.close()
    time.sleep(0.3)
    for c in held:
        c.close()
    assert openai_fake.wait_aborted(2, timeout=3, path=rf.PATH)
    # A new turn runs, and the third never reached OpenAI.
    assert stream(kelo, turn()).types()[-1] == "done"
    assert len(openai_fake.response_requests()) == 3


def test_quiet_stream_is_not_cut(kelo: Kelo, openai_fake: OpenAIFake) -> None:
    pieces: list[Any] = []
    for i in range(6):
        pieces.append((10.0, rf.sse([rf.text_delta(f"{i} ")])[0]))
    pieces += rf.sse([rf.completed(rf.response([rf.message("0 1 2 3 4 5")]))])
    openai_fake.script_responses(rf.raw_stream(pieces))
    got = stream(kelo, turn())
    assert got.types() == ["start"] + ["delta"] * 6 + ["answer", "done"]
    assert got.events[-1].at >= 60
