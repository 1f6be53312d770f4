"""The assistant's studio tools against the clips worker: the stand-in worker
(launched by KELO on demand) answers as each case scripts it, and the model's
calls are scripted in the OpenAI fake. A last test drives the real worker."""

from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Any

import pytest
import requests

import responses_fake as rf
from kelo_harness import Kelo
from openai_fake import OpenAIFake
from worker_stub import Program, listening, start_kelo, wait_until

KEY = "sk-test" + "k" * 40
WORKER = "http://127.0.0.1:8765"
JOB = "ab" * 9
CLIP = {"job_id": JOB, "filename": "clip_01.mp4"}
POST = {
    **CLIP,
    "platform": "youtube",
    "title": "The cat jumps",
    "caption": "A cat clears the fence.",
    "visibility": "",
    "scheduled_at": "",
}
NOT_FINISHED = "The studio action could not finish. Check Clips activity before retrying a change."


def bridge_kelo(program: Program, fake: OpenAIFake) -> Kelo:
    return start_kelo(program, KELO_OPENAI_BASE_URL=fake.api_base, OPENAI_API_KEY=KEY)


def script_calls(fake: OpenAIFake, *calls: tuple[str, dict[str, Any]], streamed: bool = False) -> None:
    """One model response per call, then a closing answer."""
    if streamed:
        replies = [
            rf.stream([rf.created(), rf.completed(rf.response([rf.function_call(n, a, f"call_{i}")]))])
            for i, (n, a) in enumerate(calls)
        ]
        replies.append(rf.stream(rf.answer_events("Done.")))
    else:
        replies = [rf.plain(rf.response([rf.function_call(n, a, f"call_{i}")])) for i, (n, a) in enumerate(calls)]
        replies.append(rf.plain(rf.response([rf.message("Done.")])))
    fake.script_responses(*replies)


def chat(kelo: Kelo) -> None:
    r = kelo.post("/api/chat", json={"messages": [{"role": "user", "content": "Go"}]}, timeout=60)
    assert r.status_code == 200, r.text


def tool_outputs(fake: OpenAIFake) -> list[Any]:
    """Each tool result that KELO passed back to the model, in order."""
    outputs = []
    for req in fake.response_requests()[1:]:
        items = [i for i in req.json()["input"] if i.get("type") == "function_call_output"]
        outputs.append(json.loads(items[-1]["output"]))
    return outputs


def posts(program: Program) -> list[dict[str, Any]]:
    return [e for e in program.events("request") if e.get("method") == "POST"]


REFUSAL = "The draft changed or was already submitted. Read it again before editing."


@pytest.mark.parametrize(
    ("routes", "want", "posted"),
    [
        pytest.param(
            {"POST /api/assistant/read_clip": {"code": 200, "json": {"transcript": "hi", "clip": {}}}},
            {"transcript": "hi", "clip": {}},
            True,
            id="reply",
        ),
        pytest.param(
            {"POST /api/assistant/read_clip": {"code": 409, "json": {"detail": REFUSAL}}},
            REFUSAL,
            True,
            id="detail passed through",
        ),
        pytest.param(
            {"POST /api/assistant/read_clip": {"code": 500, "text": "Internal Server Error"}},
            "The studio needs an update. Reload Clips.",
            True,
            id="not JSON",
        ),
        pytest.param(
            {"POST /api/assistant/read_clip": {"code": 422, "json": {"detail": [{"loc": ["body"], "msg": "x"}]}}},
            "The studio could not complete this action.",
            True,
            id="detail not a text",
        ),
        pytest.param(
            {
                "POST /api/assistant/read_clip": {
                    "code": 302,
                    "headers": {"Location": "/api/assistant/elsewhere"},
                    "text": "Found",
                }
            },
            "The studio needs an update. Reload Clips.",
            True,
            id="redirect not followed",
        ),
        pytest.param(
            {
                "POST /api/assistant/read_clip": {
                    "code": 307,
                    "headers": {"Location": "/api/assistant/elsewhere"},
                    "json": {"moved": True},
                }
            },
            {"moved": True},
            True,
            id="redirect is the final reply",
        ),
        pytest.param(
            {"/": {"code": 200, "text": "<html><head></head></html>"}},
            "The studio session is unavailable. Reload Clips.",
            False,
            id="page without token",
        ),
    ],
)
def test_worker_replies(program: Program, openai_fake: OpenAIFake, routes: dict, want: Any, posted: bool) -> None:
    program.configure(routes=routes, token="tok-42")
    kelo = bridge_kelo(program, openai_fake)
    script_calls(openai_fake, ("kelo_read_clip", CLIP))
    chat(kelo)

    failed = isinstance(want, str)
    [output] = tool_outputs(openai_fake)
    assert output == ({"error": want, "completed": False} if failed else want)
    [event] = kelo.get("/api/assistant/actions").json()
    assert (event["tool"], event["label"], event["status"]) == (
        "kelo_read_clip",
        "read clip",
        "failed" if failed else "done",
    )

    sent = posts(program)
    assert [p["path"] for p in sent] == (["/api/assistant/read_clip"] if posted else [])
    if posted:
        assert (sent[0]["csrf"], sent[0]["content_type"], json.loads(sent[0]["body"])) == (
            "tok-42",
            "application/json",
            CLIP,
        )
    assert "/api/assistant/elsewhere" not in [e["path"] for e in program.events("request")]
    kelo.stop()


def test_streamed_turn_starts_the_worker_and_prepares_a_draft(program: Program, openai_fake: OpenAIFake) -> None:
    draft_id = "d" * 20
    library = [{"job_id": JOB, "file": "clip_01.mp4", "title": "Cat"}]
    program.configure(
        routes={
            "POST /api/assistant/library": {"code": 200, "json": library},
            "POST /api/assistant/prepare_post": {
                "code": 200,
                "json": {"id": draft_id, "revision": 1, "status": "draft", "review_required": True},
            },
        }
    )
    kelo = bridge_kelo(program, openai_fake)
    assert not listening()
    script_calls(
        openai_fake,
        ("kelo_clips", {"query": "cat", "limit": 5}),
        ("kelo_read_clip", CLIP),
        ("kelo_prepare_post", POST),
        streamed=True,
    )
    r = requests.post(
        kelo.base + "/api/chat/stream",
        headers=kelo.headers(),
        json={"messages": [{"role": "user", "content": "Post my cat clip"}]},
        timeout=60,
    )
    events = [json.loads(line) for line in r.text.splitlines()]
    assert events[-1]["type"] == "done", events[-3:]
    ended = [e["event"] for e in events if e["type"] == "action" and e["event"]["status"] != "working"]
    assert [(a["tool"], a["status"], a["label"], a.get("view"), a.get("draft_id")) for a in ended] == [
        ("kelo_clips", "done", "clips", None, None),
        ("kelo_read_clip", "done", "read clip", None, None),
        ("kelo_prepare_post", "done", "Post draft ready for review", "clips", draft_id),
    ]
    assert kelo.get("/api/assistant/actions").json() == ended[::-1]

    outputs = tool_outputs(openai_fake)
    assert outputs[0] == library
    assert outputs[1] == {"action": "read_clip", "received": CLIP}
    assert outputs[2]["id"] == draft_id
    # Started once, on demand; the page is read afresh for every action.
    assert len(program.events("start")) == 1
    assert [(p["path"], json.loads(p["body"])) for p in posts(program)] == [
        ("/api/assistant/library", {"query": "cat", "limit": 5}),
        ("/api/assistant/read_clip", CLIP),
        ("/api/assistant/prepare_post", POST),
    ]
    assert [e["path"] for e in program.events("request")].count("/") == 3
    kelo.stop()


@pytest.mark.parametrize(
    ("unlaunchable", "message"),
    [
        ("no worker", "Clips worker isn't beside this EXE. Extract the full KELO package first."),
        (
            "no video engine",
            "KELO is preparing video tools. Open Clips to see progress; ask again when setup finishes.",
        ),
    ],
)
def test_unlaunchable_worker_fails_the_tool(
    tmp_path: Path, openai_fake: OpenAIFake, unlaunchable: str, message: str
) -> None:
    program = Program(tmp_path, worker="empty")
    env = {}
    if unlaunchable == "no video engine":
        (program.tools / "ffmpeg").write_text("#!/bin/sh\necho subtitles\nexit 0\n")  # no libx264
        env["PATH"] = str(program.tools)
    kelo = start_kelo(program, KELO_OPENAI_BASE_URL=openai_fake.api_base, OPENAI_API_KEY=KEY, **env)
    script_calls(openai_fake, ("kelo_prepare_post", POST), ("kelo_status", {}))
    chat(kelo)

    post, status = tool_outputs(openai_fake)
    assert post == {"error": message, "completed": False}
    assert (status["studio"], status["studio_note"], status["version"]) == (None, message, "1.5.20")
    history = kelo.get("/api/assistant/actions").json()
    assert [(e["tool"], e["status"], e["label"], e.get("view")) for e in history] == [
        ("kelo_status", "done", "status", None),
        ("kelo_prepare_post", "failed", "prepare post", None),
    ]
    assert not listening()
    kelo.stop()


def test_a_hanging_action_ends_with_the_turn(program: Program, openai_fake: OpenAIFake) -> None:
    program.configure(routes={"POST /api/assistant/queue": {"hang": 600}})
    kelo = bridge_kelo(program, openai_fake)
    script_calls(openai_fake, ("kelo_publishing_activity", {}), streamed=True)
    with requests.post(
        kelo.base + "/api/chat/stream",
        headers=kelo.headers(),
        json={"messages": [{"role": "user", "content": "What is queued?"}]},
        stream=True,
        timeout=60,
    ) as r:
        lines = r.iter_lines()
        while b'"working"' not in next(lines):
            pass
        wait_until(lambda: posts(program), what="the action to reach the worker")
    # The page went away: the turn ends, and with it the action's exchange.
    wait_until(
        lambda: [e["status"] for e in kelo.get("/api/assistant/actions").json()] == ["failed"],
        what="the cancelled action to be recorded",
    )
    kelo.stop()


# ---------------------------------------------------------------- real worker


def test_real_worker_receives_the_draft(tmp_path: Path, openai_fake: OpenAIFake) -> None:
    build = Path(os.environ.get("KELO_BUILD_DIR", Path(__file__).resolve().parents[2] / "build" / "release"))
    if not (build / "clips-worker" / "server.py").is_file():
        pytest.skip("the clips worker is not part of this tree")
    clips = tmp_path / "clips"
    job = clips / "output" / JOB
    job.mkdir(parents=True)
    (job / "clip_01.mp4").write_bytes(b"\0" * 64)
    entry = {"file": "clip_01.mp4", "title": "Cat", "caption": "A cat.", "hook": "", "start": 1.0, "end": 9.0}
    (job / "manifest.json").write_text(json.dumps({"clips": [entry]}))

    kelo = Kelo(
        data_dir=tmp_path / "data",
        binary=build / "KELO",
        env={
            "OPENAI_API_KEY": KEY,
            "KELO_OPENAI_BASE_URL": openai_fake.api_base,
            "XDG_DATA_HOME": str(tmp_path / "xdg"),
            "KELO_MEDIA_BASE_URL": "https://127.0.0.1:9",
            "KELO_CLIPS_DATA_DIR": str(clips),
        },
    ).start()
    try:
        assert not listening()
        script_calls(
            openai_fake,
            ("kelo_clips", {"query": "", "limit": 5}),
            ("kelo_read_clip", CLIP),
            ("kelo_prepare_post", POST),
        )
        chat(kelo)
        if requests.get(WORKER + "/api/drafts", timeout=10).status_code == 404:
            pytest.skip("the worker does not serve drafts yet")

        library, clip, draft = tool_outputs(openai_fake)
        assert [(c["job_id"], c["file"]) for c in library] == [(JOB, "clip_01.mp4")]
        assert (clip["job_id"], clip["filename"]) == (JOB, "clip_01.mp4")
        assert (draft["status"], draft["revision"], draft["title"]) == ("draft", 1, POST["title"])
        drafts = requests.get(WORKER + "/api/drafts", timeout=10).json()
        assert draft["id"] in [d["id"] for d in drafts]
        [event, *_] = kelo.get("/api/assistant/actions").json()
        assert (event["status"], event["draft_id"], event["view"]) == ("done", draft["id"], "clips")
    finally:
        kelo.post("/api/clips/restart", json={"confirm": True}, timeout=60)
        kelo.stop()
