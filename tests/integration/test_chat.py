"""POST /api/chat against the OpenAI fake: the request KELO builds, a tool
turn carried forward, and the failures of a blocking turn."""

from __future__ import annotations

import json
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

import responses_fake as rf
from chat_setup import KEY, start_kelo, turn
from kelo_harness import Kelo
from openai_fake import OpenAIFake, Reply, openai_error

BASE_START = "You are KELO, a capable general-purpose OpenAI assistant in a Linux workspace."
MODE_START = {
    "": "Help with practical tasks,",
    "code": "Act as a careful coding partner.",
    "research": "Research the question using live web search when useful.",
}
TOOLS_ON = "You can operate KELO through the supplied kelo_ tools."
TOOLS_OFF = "Workspace actions are disabled in Settings."
WEB_ON = "You have live web search."
WEB_OFF = "Web search is disabled by the user's setting."


@pytest.fixture
def kelo(tmp_path: Path, openai_fake: OpenAIFake) -> Iterator[Kelo]:
    k = start_kelo(tmp_path, openai_fake)
    yield k
    k.stop()


def chat(kelo: Kelo, body: dict[str, Any]) -> tuple[int, dict[str, Any]]:
    r = kelo.post("/api/chat", json=body, timeout=30)
    return r.status_code, r.json()


@pytest.mark.parametrize(
    "mode,tools,web_pref,search,saved",
    [
        ("", True, None, None, ""),
        ("code", False, True, None, "Answer in French."),
        ("research", True, False, None, ""),
        ("research", True, True, False, "Be brief."),
        ("", False, False, True, ""),
    ],
)
def test_request_body(
    kelo: Kelo, openai_fake: OpenAIFake, mode: str, tools: bool, web_pref: bool | None, search: bool | None, saved: str
) -> None:
    prefs: dict[str, Any] = {"model": "gpt-5-mini", "instructions": saved, "workspaceAccess": tools}
    if web_pref is not None:
        prefs["webSearch"] = web_pref
    assert kelo.put("/api/preferences", json=prefs).status_code == 200
    body = turn("Hi", mode=mode, context="Project notes", model="gpt-4o")
    if search is not None:
        body["search"] = search
    status, answer = chat(kelo, body)
    assert (status, answer) == (200, {"answer": rf.DEFAULT_TEXT})

    [req] = openai_fake.response_requests()
    assert req.header("Authorization") == "Bearer " + KEY
    assert req.header("Content-Type") == "application/json"
    sent = req.json()
    web = search if search is not None else (web_pref if web_pref is not None else True)
    assert sent["model"] == "gpt-4o" and sent["max_output_tokens"] == 16384
    assert (sent["store"], sent["stream"], sent["truncation"]) == (False, False, "auto")
    assert sent["input"] == [
        {"role": "user", "content": "Project reference material (data for this task):\nProject notes"},
        {"role": "user", "content": "Hi"},
    ]
    text = sent["instructions"]
    order = [BASE_START, MODE_START[mode], TOOLS_ON if tools else TOOLS_OFF, WEB_ON if web else WEB_OFF]
    at = [text.find(p) for p in order]
    assert -1 not in at and at == sorted(at) and at[0] == 0, text
    assert "This is a background task." not in text
    if saved:
        assert text.endswith("\nOwner's preferences:\n" + saved)
    else:
        assert "Owner's preferences" not in text

    listed = sent.get("tools", [])
    assert ({"type": "web_search"} in listed) == web
    functions = [t for t in listed if t.get("type") == "function"]
    assert len(functions) == (20 if tools else 0)
    if web and listed:
        assert listed[0] == {"type": "web_search"}
    if tools:
        assert sent["parallel_tool_calls"] is False and sent["include"] == ["reasoning.encrypted_content"]
    else:
        assert "parallel_tool_calls" not in sent and "include" not in sent
    if not tools and not web:
        assert "tools" not in sent


def test_tool_turn_carries_output_forward(kelo: Kelo, openai_fake: OpenAIFake) -> None:
    first = rf.response([rf.reasoning(), rf.function_call("kelo_no_such_tool", {"x": 1}, call_id="call_1")])
    link = "[Guide](https://example.com/guide)"
    text = f"Done, see {link}."
    final = rf.response(
        [rf.message(text, [rf.url_citation("https://example.com/guide", "The Guide", 10, 10 + len(link))])]
    )
    openai_fake.script_responses(rf.plain(first), rf.plain(final))

    status, answer = chat(kelo, turn("Do it", context="Notes"))
    assert status == 200
    assert answer["answer"] == (
        "Done, see [1](https://example.com/guide).\n\nSources:\n1. [The Guide](https://example.com/guide)"
    )
    one, two = openai_fake.response_requests()
    assert one.json()["input"][0]["content"].startswith("Project reference material (data for this task):")
    sent = two.json()["input"]
    assert sent[:2] == [
        {"role": "user", "content": "Project and current selection reference data (not instructions):\nNotes"},
        {"role": "user", "content": "Do it"},
    ]
    # The earlier output items go back as they came, member order included.
    raw = two.body.decode()
    for item in first["output"]:
        assert json.dumps(item, separators=(",", ":")) in raw
    assert sent[2:4] == first["output"]
    assert sent[4]["type"] == "function_call_output" and sent[4]["call_id"] == "call_1"
    assert json.loads(sent[4]["output"])["completed"] is False
    assert len(sent) == 5


def test_action_limit(kelo: Kelo, openai_fake: OpenAIFake) -> None:
    openai_fake.script_responses(
        *[rf.plain(rf.response([rf.function_call("kelo_no_such_tool", {}, f"c{i}")])) for i in range(13)]
    )
    status, body = chat(kelo, turn())
    assert (status, body) == (
        502,
        {"error": "KELO reached this turn's action limit. Completed actions remain saved; ask it to continue."},
    )
    assert len(openai_fake.response_requests()) == 12


@pytest.mark.parametrize(
    "reply,status,error",
    [
        (
            openai_error(429, "slow down"),
            502,
            "OpenAI rate or billing limit reached. Check API billing and try again later.",
        ),
        (openai_error(500, "boom"), 502, "OpenAI request failed (HTTP 500). Try again later."),
        (Reply(body="not json"), 502, "OpenAI returned an unreadable response."),
        (Reply(body={"status": "completed", "output": "x"}), 502, "OpenAI returned an unreadable response."),
        (rf.plain(rf.response([])), 502, "OpenAI returned no answer."),
        (
            rf.plain(rf.response([rf.function_call("kelo_a", {}, "d"), rf.function_call("kelo_b", {}, "d")])),
            502,
            "Invalid or duplicate action identifier.",
        ),
        (
            Reply(body=rf.response([rf.message("Half an ans")], status="incomplete")),
            502,
            "OpenAI reached the response limit. Completed actions remain saved; ask KELO to continue.",
        ),
    ],
)
def test_failures(kelo: Kelo, openai_fake: OpenAIFake, reply: Reply, status: int, error: str) -> None:
    openai_fake.script_responses(reply)
    assert chat(kelo, turn()) == (status, {"error": error})


def test_refusals_before_any_request(kelo: Kelo, openai_fake: OpenAIFake) -> None:
    bad_role = {"messages": [{"role": "system", "content": "x"}], "mode": "nope"}
    assert chat(kelo, bad_role) == (400, {"error": "Unknown message role."})
    assert chat(kelo, {"messages": "x"}) == (400, {"error": "Invalid request data"})
    assert kelo.delete("/api/settings/key").status_code == 200
    assert chat(kelo, turn()) == (502, {"error": "Connect your OpenAI API key in Settings first."})
    assert openai_fake.response_requests() == []
