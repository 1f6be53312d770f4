"""Stopping a worker that already listens on the worker address: through the
launch route (an older worker) and the restart route (forced)."""

from __future__ import annotations

import os
import tempfile
from pathlib import Path
from typing import Any

import pytest

from worker_stub import ENTRY_ARGS, WORKER_ARGS, OutsideWorker, Program, alive, listening, start_kelo

OLD = {"version": "0.6.12"}
UPLOADING = "A post is uploading. Wait for it to finish."
LEFT_RUNNING = "The process on the Clips address is not a recognized KELO video worker; it was left running"
STANDARD = ["-B", *WORKER_ARGS, "--no-access-log"]


def outside(program: Program, folder: Path | None = None, **kw: Any) -> OutsideWorker:
    w = OutsideWorker(folder or program.root / f"outside-{len(program.outside)}", **kw)  # type: ignore[attr-defined]
    program.outside.append(w)  # type: ignore[attr-defined]
    return w.wait_listening()


def restart(kelo: Any) -> tuple[int, dict]:
    r = kelo.post("/api/clips/restart", json={"confirm": True}, timeout=30)
    return r.status_code, r.json()


def launch(kelo: Any) -> tuple[int, dict]:
    r = kelo.post("/api/clips/launch", timeout=30)
    return r.status_code, r.json()


# (route, command line, stub configuration, expected reply, stopped)
CASES = [
    (
        "restart",
        STANDARD,
        {"status": {"post_safety": "anything goes"}},
        (409, {"error": "Another service is using the Clips address; it was left running"}),
        False,
    ),
    (
        "launch",
        STANDARD,
        {"status": {**OLD, "render_engine": "GStreamer"}},
        (409, {"error": "Another service is using the Clips address; it was left running"}),
        False,
    ),
    ("restart", [*WORKER_ARGS[:-1], "8766"], {}, (409, {"error": LEFT_RUNNING}), False),
    ("restart", [*STANDARD, "--reload"], {}, (409, {"error": LEFT_RUNNING}), False),
    ("launch", ["-B", "-B", *WORKER_ARGS], {"status": OLD}, (409, {"error": LEFT_RUNNING}), False),
    # Upload checks.
    (
        "restart",
        STANDARD,
        {"routes": {"/api/restart-status": {"code": 200, "json": {"active": True}}}},
        (409, {"error": UPLOADING}),
        False,
    ),
    (
        "launch",
        STANDARD,
        {"status": OLD, "routes": {"/api/restart-status": {"code": 200, "json": {"active": True}}}},
        (409, {"error": UPLOADING}),
        False,
    ),
    (
        "launch",
        STANDARD,
        {
            "status": OLD,
            "routes": {"/api/queue": {"code": 200, "json": [{"status": "approved"}, {"status": "sending"}]}},
        },
        (409, {"error": UPLOADING}),
        False,
    ),
    (
        "restart",
        STANDARD,
        {"routes": {"/api/queue": {"code": 200, "json": [{"status": "publishing"}]}}},
        (409, {"error": UPLOADING}),
        False,
    ),
    (
        "launch",
        STANDARD,
        {"status": OLD, "routes": {"/api/queue": {"code": 500, "text": "boom"}}},
        (
            409,
            {
                "error": "Video session needs a restart. Choose Restart session. Queue check: "
                "Clips check returned HTTP 500"
            },
        ),
        False,
    ),
    ("restart", STANDARD, {"routes": {"/api/queue": {"code": 500, "text": "boom"}}}, (200, {"restarted": True}), True),
    (
        "restart",
        STANDARD,
        {"routes": {"/api/queue": {"code": 200, "json": [{"status": "failed"}]}}},
        (200, {"restarted": True}),
        True,
    ),
    # This version's command line, exactly.
    ("restart", ENTRY_ARGS, {}, (200, {"restarted": True}), True),
    ("restart", [*ENTRY_ARGS, "--reload"], {}, (409, {"error": LEFT_RUNNING}), False),
    ("restart", [*ENTRY_ARGS[:-1], "8766"], {}, (409, {"error": LEFT_RUNNING}), False),
    # No -B and no last argument: still the worker.
    (
        "restart",
        WORKER_ARGS,
        {"routes": {"/api/restart-status": {"code": 200, "json": {"active": False}}}},
        (200, {"restarted": True}),
        True,
    ),
]


@pytest.mark.parametrize("route,args,config,expected,stopped", CASES)
def test_stop_checks(
    program: Program, route: str, args: list[str], config: dict, expected: tuple, stopped: bool
) -> None:
    w = outside(program, args=args, **config)
    kelo = start_kelo(program)
    assert (restart(kelo) if route == "restart" else launch(kelo)) == expected
    if stopped:
        w.proc.wait(timeout=5)
        assert w.proc.returncode == -15  # ended by KELO, with the polite signal
        assert not listening()
    else:
        assert alive(w.pid)
    kelo.stop()


def test_an_older_worker_is_replaced_by_the_launch(program: Program) -> None:
    w = outside(program, status=OLD, routes={"/api/restart-status": {"code": 200, "json": {"active": False}}})
    kelo = start_kelo(program)
    assert launch(kelo) == (200, {"url": "http://127.0.0.1:8765", "status": "started"})
    assert w.proc.wait(timeout=5) == -15
    # The upload check stopped at the restart status.
    assert "/api/queue" not in w.requested()
    assert len(program.events("start")) == 1
    kelo.stop()


def test_a_worker_of_another_user_is_left_running(program: Program) -> None:
    folder = Path(tempfile.mkdtemp(prefix="kelo-other-user-"))
    os.chmod(folder, 0o755)
    w = outside(program, folder=folder / "worker", user=65534, status=OLD)
    try:
        kelo = start_kelo(program)
        assert launch(kelo) == (409, {"error": "Clips belongs to another Linux session; it was left running"})
        assert restart(kelo)[1] == {"error": "Clips belongs to another Linux session; it was left running"}
        assert alive(w.pid)
        kelo.stop()
    finally:
        w.stop()


def test_a_listener_that_ends_during_the_checks_is_not_terminated(program: Program) -> None:
    w = outside(program, exit_after="/api/queue")
    kelo = start_kelo(program)
    assert restart(kelo) == (200, {"restarted": True})
    assert w.proc.wait(timeout=5) == 0  # it ended by itself
    kelo.stop()


def test_two_processes_on_the_address_are_left_running(program: Program) -> None:
    a = outside(program, status=OLD, reuse_port=True)
    b = outside(program, status=OLD, reuse_port=True)
    kelo = start_kelo(program)
    assert restart(kelo) == (409, {"error": "Multiple processes own the Clips address"})
    assert alive(a.pid) and alive(b.pid)
    kelo.stop()


def test_a_listener_on_all_addresses_is_not_considered(program: Program) -> None:
    w = outside(program, bind="0.0.0.0")
    kelo = start_kelo(program)
    assert restart(kelo) == (200, {"restarted": True})
    assert alive(w.pid)
    kelo.stop()
