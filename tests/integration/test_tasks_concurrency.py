"""Two streamed turns, a running AI task and page saves of the workspace at
the same time: every tool call takes its locks in turn and nothing waits on
a lock held across a network exchange. Runs the sanitizer build of KELO when
it has been built (scripts/build asan), so memory errors in these paths end
the program with a report; KELO_SANITIZED_BIN picks another build, such as
one made with -fsanitize=thread."""

from __future__ import annotations

import json
import os
import threading
import time
from pathlib import Path
from typing import Any

import requests

import responses_fake as rf
from fake_server import RecordedRequest
from kelo_harness import ROOT, Kelo, kelo_binary
from openai_fake import OpenAIFake, Reply

KEY = "sk-test" + "k" * 40
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer")


class ToolingFake(OpenAIFake):
    """Each turn saves a project, reads the tasks, then answers in slow pieces."""

    def _responses(self, req: RecordedRequest, params: dict[str, str]) -> Reply:
        body = req.json()
        done = sum(1 for item in body["input"] if item.get("type") == "function_call_output")
        tag = f"{time.monotonic_ns()}"
        if done == 0:
            out = [rf.function_call("kelo_save_project", {"id": "", "name": f"P{tag}", "note": ""}, f"save{tag}")]
        elif done == 1:
            out = [rf.function_call("kelo_tasks", {}, f"tasks{tag}")]
        else:
            text = "All done here. " * 4
            if body.get("stream"):
                return rf.stream(rf.answer_events(text), delay=0.02)
            return Reply(body=rf.response([rf.message(text)]), delay=0.5)
        if body.get("stream"):
            return rf.stream([rf.created(), rf.completed(rf.response(out))], delay=0.05)
        return rf.plain(rf.response(out))


def binary() -> Path:
    """KELO_SANITIZED_BIN (such as a ThreadSanitizer build), else the
    sanitizer build of scripts/build asan, else the usual program."""
    if chosen := os.environ.get("KELO_SANITIZED_BIN"):
        return Path(chosen)
    sanitized = ROOT / "build" / "asan" / "KELO"
    return sanitized if sanitized.exists() else kelo_binary()


def test_turns_task_and_saves_together(tmp_path: Path) -> None:
    with ToolingFake() as fake:
        kelo = Kelo(
            data_dir=tmp_path / "data",
            binary=binary(),
            env={"KELO_OPENAI_BASE_URL": fake.api_base, "OPENAI_API_KEY": KEY},
        )
        kelo.start(timeout=30)
        try:
            t = kelo.post(
                "/api/tasks",
                json={
                    "name": "Ideas",
                    "prompt": "Ideas.",
                    "model": "gpt-5-mini",
                    "schedule": "manual",
                    "intervalMinutes": 60,
                    "maxRuns": 5,
                },
            ).json()
            results: dict[str, Any] = {}
            stop_saving = threading.Event()

            def turn(name: str) -> None:
                r = requests.post(
                    kelo.base + "/api/chat/stream",
                    headers=kelo.headers(),
                    timeout=120,
                    json={"messages": [{"role": "user", "content": "Go"}]},
                )
                results[name] = [json.loads(line)["type"] for line in r.text.splitlines()]

            def saves() -> None:
                count = 0
                while not stop_saving.is_set():
                    r = kelo.put(
                        "/api/workspace",
                        timeout=60,
                        json={
                            "chats": [{"id": f"c{count}", "title": "t", "messages": []}],
                            "projects": [],
                            "active": "",
                            "projectId": "",
                            "mode": "assistant",
                        },
                    )
                    assert r.status_code == 200, r.text
                    kelo.get("/api/tasks", timeout=60)
                    count += 1
                results["saves"] = count

            threads = [threading.Thread(target=turn, args=(n,)) for n in ("a", "b")]
            threads.append(threading.Thread(target=saves))
            for th in threads:
                th.start()
            r = kelo.post(f"/api/tasks/{t['id']}/run", json={})
            assert r.status_code == 202, r.text

            deadline = time.monotonic() + 120
            run: dict[str, Any] = {}
            while time.monotonic() < deadline:
                run = kelo.get("/api/tasks", timeout=60).json()["runs"][0]
                if run["status"] != "running":
                    break
                time.sleep(0.2)
            for th in threads[:2]:
                th.join(max(0.0, deadline - time.monotonic()))
            stop_saving.set()
            threads[2].join(60)
            assert not any(th.is_alive() for th in threads), "a request never finished"

            assert (run["status"], run["error"]) == ("completed", "")
            for name in ("a", "b"):
                assert results[name][0] == "start" and results[name][-1] == "done", results[name]
            assert results["saves"] > 0
            projects = kelo.get("/api/workspace").json()["projects"]
            assert len(projects) == 3
            history = kelo.get("/api/assistant/actions").json()
            assert len(history) == 6 and all(e["status"] == "done" for e in history)
        finally:
            code = kelo.stop(timeout=60)
        report = [line for line in kelo.stderr().splitlines() if line.startswith(SANITIZER_REPORTS)]
        assert code == 0 and not report, kelo.stderr()[-4000:]
