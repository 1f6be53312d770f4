"""AI task runs against the OpenAI fake: run now, stop, the scheduler's
catch-up run, background refusals and the outcome stored at quit."""

from __future__ import annotations

import datetime as dt
import json
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

import responses_fake as rf
from kelo_harness import Kelo
from openai_fake import OpenAIFake, Reply

KEY = "sk-test" + "k" * 40
UNSET = "0001-01-01T00:00:00Z"


def parse_time(text: str) -> dt.datetime:
    return dt.datetime.fromisoformat(text.replace("Z", "+00:00"))


def task(**members: Any) -> dict[str, Any]:
    base: dict[str, Any] = {
        "name": "Ideas",
        "prompt": "Three clip ideas.",
        "context": "Cooking channel",
        "mode": "creator",
        "model": "gpt-5-mini",
        "schedule": "manual",
        "intervalMinutes": 60,
        "nextRun": UNSET,
        "enabled": False,
        "maxRuns": 10,
    }
    base.update(members)
    return base


def start(data: Path, fake: OpenAIFake) -> Kelo:
    return Kelo(data_dir=data, env={"KELO_OPENAI_BASE_URL": fake.api_base, "OPENAI_API_KEY": KEY}).start()


@pytest.fixture
def kelo(tmp_path: Path, openai_fake: OpenAIFake) -> Iterator[Kelo]:
    k = start(tmp_path / "data", openai_fake)
    yield k
    k.stop()


def wait_for(check: Callable[[], Any], timeout: float = 20.0) -> Any:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if value := check():
            return value
        time.sleep(0.1)
    raise AssertionError("condition not met in time")


def run_status(kelo: Kelo, status: str) -> Callable[[], dict[str, Any] | None]:
    def check() -> dict[str, Any] | None:
        runs = kelo.get("/api/tasks").json()["runs"]
        return runs[0] if runs and runs[0]["status"] == status else None

    return check


def slow_body(resp: dict[str, Any], pause: float) -> Reply:
    """A blocking answer whose body arrives after a pause: headers first."""
    text = json.dumps(resp)
    return Reply(pieces=[text[:10], (pause, text[10:])], headers={"Content-Type": "application/json"})


def test_run_now_then_completed(kelo: Kelo, openai_fake: OpenAIFake) -> None:
    openai_fake.script_responses(Reply(body=rf.response([rf.message("Idea one.")]), delay=1.0))
    t = kelo.post("/api/tasks", json=task()).json()
    r = kelo.post(f"/api/tasks/{t['id']}/run", json={})
    assert r.status_code == 202
    run = r.json()
    assert list(run) == ["id", "taskId", "name", "model", "status", "started", "finished", "result", "error"]
    assert (run["taskId"], run["status"], run["finished"], run["result"]) == (t["id"], "running", UNSET, "")
    snap = kelo.get("/api/tasks").json()
    assert snap["runs"][0]["status"] == "running" and snap["tasks"][0]["runCount"] == 1

    again = kelo.post(f"/api/tasks/{t['id']}/run", json={})
    assert (again.status_code, again.json()) == (409, {"error": "Another AI task is running. Wait or stop it first."})
    deleting = kelo.delete(f"/api/tasks/{t['id']}")
    assert (deleting.status_code, deleting.json()) == (409, {"error": "Stop the running task before deleting it."})

    done = wait_for(run_status(kelo, "completed"))
    assert (done["id"], done["result"], done["error"]) == (run["id"], "Idea one.", "")
    assert parse_time(done["finished"]) >= parse_time(done["started"])

    # The run went out as a background turn of the task's prompt and context.
    [req] = openai_fake.response_requests()
    body = req.json()
    assert body["model"] == "gpt-5-mini"
    sent = json.dumps(body["input"])
    assert "Three clip ideas." in sent and "Cooking channel" in sent

    assert kelo.delete(f"/api/tasks/{t['id']}").status_code == 200
    assert kelo.get("/api/tasks").json()["runs"][0]["id"] == run["id"]


def test_stop_while_the_body_is_read_is_cancelled(kelo: Kelo, openai_fake: OpenAIFake) -> None:
    openai_fake.script_responses(slow_body(rf.response([rf.message("Too late.")]), 30))
    t = kelo.post("/api/tasks", json=task(schedule="interval", enabled=True)).json()
    assert t["enabled"] is True
    run = kelo.post(f"/api/tasks/{t['id']}/run", json={}).json()
    wait_for(lambda: openai_fake.response_requests())
    time.sleep(0.3)  # the headers are in; KELO is reading the body
    r = kelo.post(f"/api/tasks/{t['id']}/cancel", json={})
    assert (r.status_code, r.json()) == (200, {"stopping": True})
    done = wait_for(run_status(kelo, "cancelled"), timeout=10)
    assert (done["id"], done["error"]) == (run["id"], "context canceled")
    assert kelo.get("/api/tasks").json()["tasks"][0]["enabled"] is False
    r = kelo.post(f"/api/tasks/{t['id']}/cancel", json={})
    assert (r.status_code, r.json()) == (409, {"error": "This task is not running."})


def test_failed_run_keeps_the_error_and_pauses(kelo: Kelo, openai_fake: OpenAIFake) -> None:
    openai_fake.script_responses(Reply(status=401, body={"error": {"message": "bad key"}}))
    t = kelo.post("/api/tasks", json=task(schedule="interval", enabled=True)).json()
    kelo.post(f"/api/tasks/{t['id']}/run", json={})
    done = wait_for(run_status(kelo, "failed"))
    assert done["error"] == "OpenAI rejected the API key. Check Settings and use a valid key."
    assert kelo.get("/api/tasks").json()["tasks"][0]["enabled"] is False


def test_background_task_gets_the_refusal(kelo: Kelo, openai_fake: OpenAIFake) -> None:
    openai_fake.script_responses(
        rf.plain(rf.response([rf.function_call("kelo_open", {"view": "home", "draft_id": ""}, "call_nav")])),
        rf.plain(rf.response([rf.message("Could not navigate.")])),
    )
    t = kelo.post("/api/tasks", json=task()).json()
    kelo.post(f"/api/tasks/{t['id']}/run", json={})
    wait_for(run_status(kelo, "completed"))
    [event] = kelo.get("/api/assistant/actions").json()
    assert (event["id"], event["status"], event.get("view")) == ("call_nav", "failed", None)
    body = openai_fake.response_requests()[1].json()
    [out] = [i for i in body["input"] if i.get("type") == "function_call_output"]
    assert json.loads(out["output"]) == {"error": "Background tasks cannot navigate the desktop.", "completed": False}


def test_missed_interval_runs_once_at_start(tmp_path: Path, openai_fake: OpenAIFake) -> None:
    data = tmp_path / "data"
    data.mkdir()
    three_days_ago = (dt.datetime.now(dt.UTC) - dt.timedelta(days=3)).isoformat().replace("+00:00", "Z")
    doc = {
        "tasks": [
            dict(
                task(schedule="interval", enabled=True, nextRun=three_days_ago),
                id="a" * 24,
                runCount=0,
                created="2024-01-01T00:00:00Z",
            )
        ],
        "runs": [],
    }
    (data / "tasks.json").write_text(json.dumps(doc))
    started = time.monotonic()
    kelo = start(data, openai_fake)
    try:
        run = wait_for(run_status(kelo, "completed"), timeout=25)
        assert time.monotonic() - started < 20
        snap = kelo.get("/api/tasks").json()
        assert len(snap["runs"]) == 1 and snap["tasks"][0]["runCount"] == 1
        next_run = parse_time(snap["tasks"][0]["nextRun"])
        assert next_run - parse_time(run["started"]) == dt.timedelta(hours=1)
    finally:
        kelo.stop()


def test_quit_during_a_run_stores_its_outcome(kelo: Kelo, openai_fake: OpenAIFake) -> None:
    openai_fake.script_responses(slow_body(rf.response([rf.message("Never.")]), 60))
    t = kelo.post("/api/tasks", json=task()).json()
    run = kelo.post(f"/api/tasks/{t['id']}/run", json={}).json()
    wait_for(lambda: openai_fake.response_requests())
    assert kelo.stop(timeout=15) == 0
    doc = json.loads(kelo.data_file("tasks.json").read_text())
    assert (doc["runs"][0]["id"], doc["runs"][0]["status"], doc["runs"][0]["error"]) == (
        run["id"],
        "cancelled",
        "context canceled",
    )
