"""Assistant tools driven by scripted function calls of the OpenAI fake: the
project, preference and task tools change the same state the page does, and
every call lands in the action history."""

from __future__ import annotations

import json
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest
import requests

import responses_fake as rf
from kelo_harness import Kelo
from openai_fake import OpenAIFake

KEY = "sk-test" + "k" * 40


@pytest.fixture
def kelo(tmp_path: Path, openai_fake: OpenAIFake) -> Iterator[Kelo]:
    with Kelo(
        data_dir=tmp_path / "data", env={"KELO_OPENAI_BASE_URL": openai_fake.api_base, "OPENAI_API_KEY": KEY}
    ) as k:
        yield k


def tool_turn(fake: OpenAIFake, name: str, args: dict[str, Any], call_id: str = "call_1") -> None:
    """Scripts one blocking turn: a call of the tool, then a closing answer."""
    fake.script_responses(
        rf.plain(rf.response([rf.function_call(name, args, call_id)])), rf.plain(rf.response([rf.message("Done.")]))
    )


def chat(kelo: Kelo) -> dict[str, Any]:
    r = kelo.post("/api/chat", json={"messages": [{"role": "user", "content": "Go"}]}, timeout=30)
    assert r.status_code == 200, r.text
    return r.json()


def tool_output(fake: OpenAIFake, index: int = -1) -> Any:
    """The tool result KELO passed back in its latest (or given) request."""
    body = fake.response_requests()[index].json()
    [out] = [item for item in body["input"] if item.get("type") == "function_call_output"]
    return json.loads(out["output"])


def test_save_project_shows_first_in_the_workspace(kelo: Kelo, openai_fake: OpenAIFake) -> None:
    assert (
        kelo.put(
            "/api/workspace",
            json={
                "chats": [],
                "projects": [{"id": "old", "name": "Old"}],
                "active": "",
                "projectId": "",
                "mode": "assistant",
            },
        ).status_code
        == 200
    )
    tool_turn(openai_fake, "kelo_save_project", {"id": "", "name": " Launch ", "note": "Teaser cuts"})
    assert chat(kelo) == {"answer": "Done."}

    projects = kelo.get("/api/workspace").json()["projects"]
    assert [p["name"] for p in projects] == ["Launch", "Old"]
    saved = tool_output(openai_fake)
    assert saved["id"] == projects[0]["id"] and saved["note"] == "Teaser cuts"

    [event] = kelo.get("/api/assistant/actions").json()
    assert {k: event[k] for k in ("id", "tool", "label", "status", "view")} == {
        "id": "call_1",
        "tool": "kelo_save_project",
        "label": "save project",
        "status": "done",
        "view": "projects",
    }
    assert json.loads(kelo.data_file("actions.json").read_text()) == [event]


def test_preferences_tool_saves_through_the_settings_route(kelo: Kelo, openai_fake: OpenAIFake) -> None:
    tool_turn(
        openai_fake,
        "kelo_preferences",
        {"save": True, "web_search": False, "speak_replies": True, "language": "", "voice": "Sam"},
    )
    chat(kelo)
    prefs = kelo.get("/api/preferences").json()
    assert (prefs["webSearch"], prefs["speakReplies"], prefs["language"], prefs["voice"]) == (
        False,
        True,
        "en-US",
        "Sam",
    )
    assert json.loads(kelo.data_file("preferences.json").read_text()) == prefs
    assert tool_output(openai_fake) == prefs


def test_task_tools_create_pause_and_resume(kelo: Kelo, openai_fake: OpenAIFake) -> None:
    args = {
        "id": "",
        "name": "Ideas",
        "prompt": "Three clip ideas.",
        "schedule": "interval",
        "intervalMinutes": 120,
        "nextRun": "",
        "enabled": True,
        "maxRuns": 3,
    }
    tool_turn(openai_fake, "kelo_save_task", args)
    chat(kelo)
    [task] = kelo.get("/api/tasks").json()["tasks"]
    assert (task["mode"], task["model"], task["context"], task["runCount"], task["enabled"]) == (
        "creator",
        "gpt-5-mini",
        "",
        0,
        True,
    )
    assert tool_output(openai_fake) == task

    tool_turn(openai_fake, "kelo_task_action", {"id": task["id"], "action": "pause"})
    chat(kelo)
    paused = kelo.get("/api/tasks").json()["tasks"][0]
    assert (paused["enabled"], paused["nextRun"]) == (False, task["nextRun"])

    tool_turn(openai_fake, "kelo_task_action", {"id": task["id"], "action": "resume"})
    chat(kelo)
    assert kelo.get("/api/tasks").json()["tasks"][0]["enabled"] is True

    tool_turn(openai_fake, "kelo_task_action", {"id": "nope", "action": "pause"})
    chat(kelo)
    assert tool_output(openai_fake) == {"error": "Task not found.", "completed": False}
    statuses = [(e["tool"], e["status"]) for e in kelo.get("/api/assistant/actions").json()]
    assert statuses == [
        ("kelo_task_action", "failed"),
        ("kelo_task_action", "done"),
        ("kelo_task_action", "done"),
        ("kelo_save_task", "done"),
    ]


def test_history_keeps_the_newest_300(kelo: Kelo, openai_fake: OpenAIFake) -> None:
    old = [
        {"id": f"old{i}", "tool": "kelo_tasks", "label": "tasks", "status": "done", "time": "2024-01-01T00:00:00Z"}
        for i in range(300)
    ]
    kelo.data_dir.mkdir(parents=True, exist_ok=True)
    kelo.data_file("actions.json").write_text(json.dumps(old))
    tool_turn(openai_fake, "kelo_tasks", {}, call_id="newest")
    chat(kelo)
    history = kelo.get("/api/assistant/actions").json()
    assert len(history) == 300
    assert [e["id"] for e in history[:2]] == ["newest", "old0"] and history[-1]["id"] == "old298"


def test_corrupt_history_is_left_alone(kelo: Kelo, openai_fake: OpenAIFake) -> None:
    path = kelo.data_file("actions.json")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b'[{"id": "a", "status": ')
    tool_turn(openai_fake, "kelo_tasks", {})
    chat(kelo)
    assert path.read_bytes() == b'[{"id": "a", "status": '
    assert kelo.get("/api/assistant/actions").json() == []


def test_stream_sends_action_events_around_the_call(kelo: Kelo, openai_fake: OpenAIFake) -> None:
    call = rf.function_call("kelo_open", {"view": "agents", "draft_id": ""}, "call_open")
    openai_fake.script_responses(
        rf.stream([rf.created(), rf.completed(rf.response([call]))]),
        rf.stream(rf.answer_events("Opened.")),
    )
    r = requests.post(
        kelo.base + "/api/chat/stream",
        headers=kelo.headers(),
        json={"messages": [{"role": "user", "content": "Open tasks"}]},
        timeout=30,
    )
    events = [json.loads(line) for line in r.text.splitlines()]
    actions = [e["event"] for e in events if e["type"] == "action"]
    assert [(a["status"], a.get("view")) for a in actions] == [("working", None), ("done", "agents")]
    assert actions[0]["id"] == actions[1]["id"] == "call_open" and actions[1]["label"] == "open"
    assert [e["type"] for e in events if e["type"] != "delta"] == [
        "start",
        "action",
        "action",
        "reset",
        "answer",
        "done",
    ]
    assert kelo.get("/api/assistant/actions").json() == [actions[1]]
