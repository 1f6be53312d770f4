"""AI task store and routes against the real program: validation, limits,
tasks.json recovery and the untouchable corrupt file."""

from __future__ import annotations

import datetime as dt
import hashlib
import json
from pathlib import Path
from typing import Any

import pytest

from kelo_harness import Kelo

UNSET = "0001-01-01T00:00:00Z"
LIMITS = "Provide a name, instructions, and project context within the displayed limits."


def parse_time(text: str) -> dt.datetime:
    return dt.datetime.fromisoformat(text.replace("Z", "+00:00"))


def iso(when: dt.datetime) -> str:
    return when.astimezone(dt.UTC).isoformat().replace("+00:00", "Z")


def now() -> dt.datetime:
    return dt.datetime.now(dt.UTC)


def task(**members: Any) -> dict[str, Any]:
    base: dict[str, Any] = {
        "name": "Weekly plan",
        "prompt": "Plan my week.",
        "context": "",
        "mode": "planner",
        "model": "gpt-5-mini",
        "schedule": "manual",
        "intervalMinutes": 1440,
        "nextRun": UNSET,
        "enabled": False,
        "maxRuns": 10,
    }
    base.update(members)
    return base


def create(kelo: Kelo, **members: Any) -> dict[str, Any]:
    r = kelo.post("/api/tasks", json=task(**members))
    assert r.status_code == 201, r.text
    return r.json()


def test_empty_store_snapshot(kelo: Kelo) -> None:
    r = kelo.get("/api/tasks")
    assert r.status_code == 200
    assert r.json() == {"tasks": [], "runs": [], "error": "", "runsWhileOpen": True, "maxConcurrent": 1}


def test_create_edit_delete_round_trip(kelo: Kelo) -> None:
    before = now()
    created = create(
        kelo,
        id="mine",
        runCount=7,
        created="2001-01-01T00:00:00Z",
        name="  Plan  ",
        mode="",
        schedule="manual",
        enabled=True,
        nextRun="2099-01-01T00:00:00Z",
    )
    assert list(created) == [
        "id",
        "name",
        "prompt",
        "context",
        "mode",
        "model",
        "schedule",
        "intervalMinutes",
        "nextRun",
        "enabled",
        "maxRuns",
        "runCount",
        "created",
    ]
    assert len(created["id"]) == 24 and all(c in "0123456789abcdef" for c in created["id"])
    assert created["runCount"] == 0 and parse_time(created["created"]) >= before.replace(microsecond=0)
    assert (created["name"], created["mode"], created["enabled"], created["nextRun"]) == (
        "Plan",
        "assistant",
        False,
        UNSET,
    )
    stored = json.loads(kelo.data_file("tasks.json").read_text())
    assert list(stored) == ["tasks", "runs"] and stored["tasks"] == [created]

    second = create(kelo, name="Second")
    path = f"/api/tasks/{created['id']}"
    edited = kelo.put(
        path,
        json=task(
            name="Renamed",
            schedule="interval",
            intervalMinutes=60,
            enabled=True,
            id="other",
            runCount=3,
            created="2001-01-01T00:00:00Z",
        ),
    )
    assert edited.status_code == 200, edited.text
    e = edited.json()
    assert (e["id"], e["created"], e["runCount"]) == (created["id"], created["created"], 0)
    next_run = parse_time(e["nextRun"]) - now()
    assert dt.timedelta(minutes=59) < next_run <= dt.timedelta(minutes=60)
    # The edited task keeps its place.
    assert [t["name"] for t in kelo.get("/api/tasks").json()["tasks"]] == ["Renamed", "Second"]

    bad = kelo.put(path, json=task(schedule="Interval"))
    assert (bad.status_code, bad.json()) == (400, {"error": "Choose manual, once, or recurring."})
    assert (kelo.put("/api/tasks/nope", json=task()).status_code, kelo.delete("/api/tasks/nope").json()) == (
        404,
        {"error": "Task not found."},
    )
    assert kelo.put(path, data=b"{broken", headers={"Content-Type": "application/json"}).json() == {
        "error": "Invalid request data"
    }

    r = kelo.delete(path)
    assert (r.status_code, r.json()) == (200, {"deleted": True})
    assert [t["id"] for t in kelo.get("/api/tasks").json()["tasks"]] == [second["id"]]


@pytest.mark.parametrize(
    "members, error",
    [
        ({"name": "n" * 101}, LIMITS),
        ({"name": "   "}, LIMITS),
        ({"prompt": "p" * 15001}, LIMITS),
        ({"context": " " * 48001}, LIMITS),
        ({"mode": "poet"}, "Choose a valid assistant mode."),
        ({"model": "gpt-4o-mini-tts"}, "Choose a valid text model."),
        ({"maxRuns": 0}, "Set a run limit between 1 and 100."),
        ({"maxRuns": 101}, "Set a run limit between 1 and 100."),
        ({"schedule": "once", "enabled": True, "nextRun": "2001-01-01T00:00:00Z"}, "Choose a future run time."),
        ({"schedule": "interval", "intervalMinutes": 59}, "Recurring tasks can run every hour to every week."),
        ({"schedule": "interval", "intervalMinutes": 10081}, "Recurring tasks can run every hour to every week."),
        ({"schedule": "Interval"}, "Choose manual, once, or recurring."),
    ],
)
def test_validation_messages(kelo: Kelo, members: dict[str, Any], error: str) -> None:
    r = kelo.post("/api/tasks", json=task(**members))
    assert (r.status_code, r.json()) == (400, {"error": error})
    assert not kelo.data_file("tasks.json").exists()


def test_wrong_member_types_are_invalid_request_data(kelo: Kelo) -> None:
    for bad in ({"maxRuns": "10"}, {"enabled": "yes"}, {"nextRun": "tomorrow"}, {"intervalMinutes": 60.5}):
        r = kelo.post("/api/tasks", json=task(**bad))
        assert (r.status_code, r.json()) == (400, {"error": "Invalid request data"}), bad


def test_task_limit(kelo: Kelo) -> None:
    for i in range(30):
        create(kelo, name=f"T{i}")
    r = kelo.post("/api/tasks", json=task(maxRuns=0))
    assert (r.status_code, r.json()) == (400, {"error": "Set a run limit between 1 and 100."})
    r = kelo.post("/api/tasks", json=task())
    assert (r.status_code, r.json()) == (409, {"error": "Task limit reached. Delete an unused task first."})
    assert len(kelo.get("/api/tasks").json()["tasks"]) == 30


def test_run_refusals(kelo: Kelo) -> None:
    t = create(kelo)
    r = kelo.post(f"/api/tasks/{t['id']}/run", json={})
    assert (r.status_code, r.json()) == (409, {"error": "Connect OpenAI in Settings before running tasks."})
    r = kelo.post(f"/api/tasks/{t['id']}/cancel", json={})
    assert (r.status_code, r.json()) == (409, {"error": "This task is not running."})
    assert kelo.post(f"/api/tasks/{t['id']}/run", session=False, json={}).status_code == 403


def test_run_refusals_with_a_key(tmp_path: Path) -> None:
    with Kelo(data_dir=tmp_path / "data", env={"OPENAI_API_KEY": "sk-test"}) as kelo:
        r = kelo.post("/api/tasks/nope/run", json={})
        assert (r.status_code, r.json()) == (409, {"error": "Task not found."})
        spent = create(kelo, maxRuns=1)
        # runCount cannot be set through the routes: write the limit by hand.
        doc = json.loads(kelo.data_file("tasks.json").read_text())
        assert doc["tasks"][0]["id"] == spent["id"]
    doc["tasks"][0]["runCount"] = 1
    (tmp_path / "data" / "tasks.json").write_text(json.dumps(doc))
    with Kelo(data_dir=tmp_path / "data", env={"OPENAI_API_KEY": "sk-test"}) as kelo:
        r = kelo.post(f"/api/tasks/{spent['id']}/run", json={})
        assert (r.status_code, r.json()) == (409, {"error": "This task has reached its run limit."})
        r = kelo.put(
            f"/api/tasks/{spent['id']}", json=task(schedule="interval", intervalMinutes=60, enabled=True, maxRuns=1)
        )
        assert (r.status_code, r.json()) == (
            400,
            {"error": "This task has reached its run limit. Increase the limit before resuming."},
        )


def test_running_run_loads_as_interrupted(tmp_path: Path) -> None:
    data = tmp_path / "data"
    data.mkdir()
    doc = {
        "tasks": [
            dict(
                task(schedule="interval", intervalMinutes=60, enabled=True, nextRun="2099-01-01T00:00:00Z"),
                id="a" * 24,
                runCount=1,
                created="2024-01-01T00:00:00Z",
            )
        ],
        "runs": [
            {
                "id": "b" * 24,
                "taskId": "a" * 24,
                "name": "Weekly plan",
                "model": "gpt-5-mini",
                "status": "running",
                "started": "2024-01-02T00:00:00Z",
                "finished": UNSET,
                "result": "",
                "error": "",
            }
        ],
    }
    (data / "tasks.json").write_text(json.dumps(doc))
    before = now()
    with Kelo(data_dir=data) as kelo:
        snap = kelo.get("/api/tasks").json()
        run = snap["runs"][0]
        assert run["status"] == "interrupted"
        assert run["error"] == "KELO closed during this run. Review before running again."
        assert parse_time(run["finished"]) >= before.replace(microsecond=0)
        assert snap["tasks"][0]["enabled"] is False and snap["error"] == ""
        assert json.loads((data / "tasks.json").read_text())["runs"][0] == run


def test_corrupt_file_is_never_written(tmp_path: Path) -> None:
    data = tmp_path / "data"
    data.mkdir()
    path = data / "tasks.json"
    path.write_bytes(b'{"tasks": [ {"id": "x", oops')
    digest = hashlib.sha256(path.read_bytes()).hexdigest()
    paused = (
        "Task storage could not be read. The original file has been preserved. "
        "Restore a backup before scheduling more work."
    )
    with Kelo(data_dir=data, env={"OPENAI_API_KEY": "sk-test"}) as kelo:
        snap = kelo.get("/api/tasks").json()
        assert (snap["tasks"], snap["runs"], snap["error"]) == ([], [], paused)
        r = kelo.post("/api/tasks", json=task())
        assert (r.status_code, r.json()) == (500, {"error": "Could not save task: " + paused})
        assert kelo.get("/api/tasks").json()["tasks"] == []
        assert kelo.put("/api/tasks/x", json=task()).status_code == 404
        assert kelo.delete("/api/tasks/x").status_code == 404
        assert kelo.post("/api/tasks/x/run", json={}).json() == {"error": paused}
        assert hashlib.sha256(path.read_bytes()).hexdigest() == digest
    assert hashlib.sha256(path.read_bytes()).hexdigest() == digest
