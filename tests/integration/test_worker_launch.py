"""Opening the clips studio: the launch, restart, setup and status routes."""

from __future__ import annotations

import os
import threading
from pathlib import Path

import pytest

from worker_stub import OutsideWorker, Program, alive, listening, start_kelo, wait_until

URL = "http://127.0.0.1:8765"
SETUP_SCRIPT_ADVICE = "Clips could not start. Run setup-clips.sh, verify Python dependencies and FFmpeg, then retry."


def outside(program: Program, **kw: object) -> OutsideWorker:
    w = OutsideWorker(program.root / f"outside-{len(program.outside)}", **kw)  # type: ignore[attr-defined]
    program.outside.append(w)  # type: ignore[attr-defined]
    return w.wait_listening()


def test_launch_starts_the_worker_in_its_own_session_with_its_environment(program: Program) -> None:
    kelo = start_kelo(program, KELO_OPENAI_BASE_URL="http://127.0.0.1:9/v1")
    r = kelo.post("/api/clips/launch", timeout=30)
    assert (r.status_code, r.json()) == (200, {"url": URL, "status": "started"})

    (start,) = program.events("start")
    assert start["argv"] == [str(program.worker / ".venv/bin/python3"), "-B", "server.py", "--port", "8765"]
    assert start["cwd"] == str(program.worker)
    assert start["env"] == {
        "OPENAI_API_KEY": "sk-test-supervision",
        "KELO_DESKTOP_PROFILE": str(kelo.data_dir),
        "KELO_MEDIA_TOOLS": str(program.data_home / "KELO/Media/ffmpeg-9.0.2/bin"),
        "KELO_OPENAI_BASE_URL": "http://127.0.0.1:9/v1",
    }
    assert start["own_session"]
    # Nothing of KELO's is inherited: only the standard streams (and the
    # listing's own descriptor) are open.
    inherited = {fd: target for fd, target in start["fds"].items() if int(fd) > 2}
    assert len(inherited) <= 1 and not any("socket" in t for t in inherited.values()), inherited

    assert kelo.get("/api/clips/status").json()["running"] is True
    again = kelo.post("/api/clips/launch", timeout=30)
    assert again.json() == {"url": URL, "status": "running"}
    assert len(program.events("start")) == 1

    # The worker outlives KELO.
    kelo.stop()
    assert alive(start["pid"]) and listening()


def test_second_launch_is_refused_while_the_first_waits(program: Program) -> None:
    program.configure(start_delay=2)
    kelo = start_kelo(program)
    first: dict[str, object] = {}
    t = threading.Thread(target=lambda: first.update(r=kelo.post("/api/clips/launch", timeout=30)))
    t.start()
    wait_until(lambda: program.events("start"), what="the worker start")
    second = kelo.post("/api/clips/launch", timeout=5)
    restart = kelo.post("/api/clips/restart", json={"confirm": True}, timeout=5)
    t.join()
    assert (second.status_code, second.json()) == (409, {"error": "KELO Clips is starting. Wait a moment and retry."})
    assert (restart.status_code, restart.json()) == (409, {"error": "Clips is opening. Try again shortly."})
    assert first["r"].json()["status"] == "started"  # type: ignore[attr-defined]
    kelo.stop()


@pytest.mark.parametrize(
    "status",
    [
        {"code": 200, "json": {"version": "1.0.0"}},
        {"code": 200, "json": {"render_engine": "FFmpeg"}},
        {"code": 200, "text": "<html>not json</html>"},
    ],
)
def test_a_foreign_listener_is_left_alone(program: Program, status: dict) -> None:
    w = outside(program, routes={"/api/status": status})
    kelo = start_kelo(program)
    r = kelo.post("/api/clips/launch", timeout=30)
    assert (r.status_code, r.json()) == (
        409,
        {"error": "Another local service is using the Clips address. Close it, then reload the studio."},
    )
    assert alive(w.pid) and not program.events("start")
    kelo.stop()


def test_a_current_worker_is_reused_even_without_a_key(program: Program) -> None:
    outside(
        program,
        status={
            "platforms": {
                "youtube": {"connected": True},
                "tiktok": {"connected": True},
                "facebook": {"connected": False},
                "instagram": {},
            }
        },
    )
    kelo = start_kelo(program, OPENAI_API_KEY="")
    r = kelo.post("/api/clips/launch", timeout=30)
    assert (r.status_code, r.json()) == (200, {"url": URL, "status": "running"})
    assert not program.events("start")
    status = kelo.get("/api/clips/status").json()
    assert status == {
        "running": True,
        "installed": True,
        "connected": ["youtube", "tiktok"],
        "setup": {"state": "", "detail": ""},
    }
    kelo.stop()


def test_launch_refusals_before_a_start(tmp_path: Path) -> None:
    cases = [
        # (worker folder, environment, expected status, expected reply)
        (
            "stub",
            {"OPENAI_API_KEY": ""},
            503,
            {"error": "Connect your OpenAI key in Settings before opening the Clips worker."},
        ),
        ("folder", {}, 404, {"error": "Clips worker isn't beside this EXE. Extract the full KELO package first."}),
        ("empty", {}, 404, {"error": "Clips worker isn't beside this EXE. Extract the full KELO package first."}),
    ]
    for i, (worker, env, code, body) in enumerate(cases):
        p = Program(tmp_path / str(i), worker=worker)
        kelo = start_kelo(p, **env)
        r = kelo.post("/api/clips/launch", timeout=30)
        assert (r.status_code, r.json()) == (code, body), worker
        assert kelo.get("/api/clips/status").json()["installed"] is (worker == "stub")
        kelo.stop()


def test_no_usable_engine_prepares_it_even_without_a_worker(tmp_path: Path) -> None:
    p = Program(tmp_path, worker="empty")
    (p.tools / "ffmpeg").write_text("#!/bin/sh\necho subtitles\nexit 0\n")  # no libx264
    kelo = start_kelo(p, PATH=str(p.tools))
    r = kelo.post("/api/clips/launch", timeout=30)
    assert (r.status_code, r.json()) == (202, {"preparing": True})
    wait_until(lambda: kelo.get("/api/clips/status").json()["setup"]["state"] == "failed", what="the engine job")
    assert kelo.get("/api/clips/status").json()["setup"] == {
        "state": "failed",
        "detail": "Could not download the video engine. Check your internet connection and try again.",
    }
    kelo.stop()


def test_failed_import_probe_starts_the_repair_unless_one_runs(program: Program) -> None:
    # The private interpreter fails the launch's probe at once and takes a
    # while over the repair's version probe.
    private = program.worker / ".venv/bin/python3"
    private.unlink()
    private.write_text('#!/bin/sh\n[ "$1" = -B ] && exit 1\nsleep 3\nexit 1\n')
    private.chmod(0o755)
    kelo = start_kelo(program)
    setup = kelo.post("/api/clips/setup")
    assert (setup.status_code, setup.json()) == (200, {"started": True})
    assert kelo.get("/api/clips/status").json()["setup"] == {
        "state": "running",
        "detail": "Checking your video workspace…",
    }
    refused = kelo.post("/api/clips/setup")
    assert (refused.status_code, refused.json()) == (
        503,
        {"error": "Could not open Clips setup. Run setup-clips.sh from your KELO installation folder."},
    )
    launch = kelo.post("/api/clips/launch", timeout=30)
    assert (launch.status_code, launch.json()) == (
        409,
        {"error": "Video tools are already installing. Progress appears in KELO Clips."},
    )

    # Once that job has ended, a failed probe starts a new one.
    wait_until(
        lambda: kelo.get("/api/clips/status").json()["setup"]["state"] != "running", timeout=30, what="the repair job"
    )
    launch = kelo.post("/api/clips/launch", timeout=30)
    assert (launch.status_code, launch.json()) == (202, {"preparing": True})
    assert not program.events("start")
    kelo.stop()


def test_a_slow_worker_fails_readiness_and_is_found_by_the_next_launch(program: Program) -> None:
    program.configure(start_delay=9)
    kelo = start_kelo(program)
    r = kelo.post("/api/clips/launch", timeout=30)
    assert (r.status_code, r.json()) == (503, {"error": SETUP_SCRIPT_ADVICE})
    (start,) = program.events("start")
    assert alive(start["pid"])  # left alone
    wait_until(listening, timeout=15, what="the slow worker")
    r = kelo.post("/api/clips/launch", timeout=30)
    assert r.json() == {"url": URL, "status": "running"}
    kelo.stop()


def test_readiness_counts_only_the_started_worker(program: Program) -> None:
    # A listener that first looks absent, then answers as the current worker:
    # the worker KELO starts cannot bind the address and ends.
    w = outside(program, fail_status_first=1)
    kelo = start_kelo(program)
    r = kelo.post("/api/clips/launch", timeout=30)
    assert (r.status_code, r.json()) == (503, {"error": SETUP_SCRIPT_ADVICE})
    assert len(program.events("start")) == 1 and not program.events("listening")
    assert alive(w.pid)
    kelo.stop()


def test_status_without_a_worker_reports_the_last_setup(program: Program) -> None:
    (program.worker / "requirements.txt").unlink()
    kelo = start_kelo(program)
    assert kelo.get("/api/clips/status").json() == {
        "running": False,
        "installed": True,
        "connected": [],
        "setup": {"state": "", "detail": ""},
    }
    kelo.post("/api/clips/setup")
    wait_until(lambda: kelo.get("/api/clips/status").json()["setup"]["state"] == "failed", what="the setup job")
    assert kelo.get("/api/clips/status").json() == {
        "running": False,
        "installed": True,
        "connected": [],
        "setup": {
            "state": "failed",
            "detail": "Video tools are missing. Install the complete KELO package, then try again.",
        },
    }
    kelo.stop()


@pytest.mark.parametrize(
    "body",
    [
        b'{"confirm": false}',
        b"{}",
        b'{"confirm": "yes"}',
        b"[true]",
        b'{"confirm": true' + b" " * 1024 + b"}",
        b"not json",
        b"",
    ],
)
def test_restart_needs_confirmation(program: Program, body: bytes) -> None:
    kelo = start_kelo(program)
    r = kelo.post("/api/clips/restart", data=body)
    assert (r.status_code, r.json()) == (400, {"error": "Confirm the session restart first."})
    kelo.stop()


def test_restart_with_nothing_running_and_trailing_bytes(program: Program) -> None:
    kelo = start_kelo(program)
    r = kelo.post("/api/clips/restart", data=b'{"confirm": true}' + b" " * 2000 + b"tail")
    assert (r.status_code, r.json()) == (200, {"restarted": True})
    kelo.stop()


def test_real_worker_launch_and_restart(tmp_path: Path) -> None:
    root = Path(os.environ.get("KELO_BUILD_DIR", Path(__file__).resolve().parents[2] / "build" / "release"))
    if not (root / "clips-worker" / "server.py").is_file():
        pytest.skip("the clips worker is not part of this tree yet")
    with _real_kelo(root, tmp_path) as kelo:
        r = kelo.post("/api/clips/launch", timeout=60)
        assert (r.status_code, r.json()) == (200, {"url": URL, "status": "started"})
        assert kelo.get("/api/clips/status").json()["running"] is True
        r = kelo.post("/api/clips/restart", json={"confirm": True}, timeout=60)
        assert (r.status_code, r.json()) == (200, {"restarted": True})
        assert not listening()


def _real_kelo(build: Path, tmp_path: Path):  # type: ignore[no-untyped-def]
    from kelo_harness import Kelo

    return Kelo(
        data_dir=tmp_path / "data",
        binary=build / "KELO",
        env={
            "OPENAI_API_KEY": "sk-test-supervision",
            "XDG_DATA_HOME": str(tmp_path / "xdg"),
            "KELO_MEDIA_INDEX_URL": "https://127.0.0.1:9",
            "KELO_CLIPS_DATA_DIR": str(tmp_path / "clips"),
        },
    )
