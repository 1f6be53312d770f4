"""Clip job endpoints over real HTTP, with a stand-in pipeline."""

from __future__ import annotations

import json
import os
import sqlite3
import threading
import time
from collections.abc import Iterator
from pathlib import Path

import pytest

from kelo_clips.clips import library as clip_library
from kelo_clips.clips import service as clip_jobs
from kelo_clips.clips.engine import ClipError
from kelo_clips.core import upload_stream
from kelo_clips.media import tools as media_tools
from live_worker import LiveWorker, stream_upload

KEY = "sk-test-0123456789abcdefghij"
ENTRY = {
    "start": 0.0,
    "end": 20.0,
    "score": None,
    "selection": "transcript",
    "title": "t",
    "hook": "h",
    "caption": "c",
    "reason": "r",
    "file": "clip_01.mp4",
    "subtitles": "clip_01.ass",
}


class StubPipeline:
    """Waits until released, then fails with `error` or writes one clip."""

    def __init__(self, error: str | None = None) -> None:
        self.error = error
        self.release = threading.Event()
        self.requests: list[tuple[bytes, object]] = []
        self.finished = threading.Event()

    def __call__(self, source, work_dir, out_dir, request, progress, save_manifest):
        try:
            self.requests.append((source.read_bytes(), request))
            progress("Finding candidate moments", 55)
            assert self.release.wait(30)
            if self.error:
                raise ClipError(self.error)
            out_dir.mkdir(parents=True)
            (out_dir / "clip_01.mp4").write_bytes(b"clip")
            save_manifest(out_dir / "manifest.json", {"clips": [ENTRY]})
            return [ENTRY], 42.04
        finally:
            self.finished.set()


@pytest.fixture
def worker_env(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    root = tmp_path / "data"
    monkeypatch.setenv("KELO_CLIPS_DATA_DIR", str(root))
    monkeypatch.setenv("KELO_DISABLE_SCHEDULER", "1")
    monkeypatch.setenv("OPENAI_API_KEY", KEY)
    for name in ("KELO_DESKTOP_PROFILE", "KELO_MEDIA_TOOLS"):
        monkeypatch.delenv(name, raising=False)
    return root


@pytest.fixture
def live(worker_env: Path) -> Iterator[LiveWorker]:
    worker = LiveWorker()
    worker.state.clip_jobs.pipeline = StubPipeline()
    yield worker
    worker.close()


def work_files(worker: LiveWorker) -> list[str]:
    return sorted(p.name for p in worker.state.paths.work.iterdir())


@pytest.mark.parametrize(
    "files,data,status,detail",
    [
        ({"file": ("talk.txt", b"x")}, {}, 400, "Choose MP4, MOV, MKV, or WebM."),
        ({"file": ("mp4", b"x")}, {}, 400, "Choose MP4, MOV, MKV, or WebM."),
        ({"file": ("talk.MOV", b"")}, {}, 400, "Empty video."),
        (None, {"count": "3"}, 422, ["body", "file"]),
        ({"file": ("talk.mp4", b"x")}, {"count": "many"}, 422, ["body", "count"]),
        ({"file": ("talk.mp4", b"x")}, {"max_seconds": "1.5"}, 422, ["body", "max_seconds"]),
        ({"file": ("talk.mp4", b"x")}, {"framing": "zoom"}, 422, ["body", "framing"]),
    ],
)
def test_upload_refusals_leave_nothing_behind(live: LiveWorker, files, data, status, detail) -> None:
    reply = live.post("/api/jobs", files=files, data=data)
    assert reply.status_code == status, reply.text
    got = reply.json()["detail"]
    assert (got if status != 422 else got[0]["loc"]) == detail
    assert work_files(live) == []
    assert not live.state.jobs.busy()


def test_a_body_that_is_not_a_form_is_refused(live: LiveWorker) -> None:
    reply = live.post("/api/jobs", json={"file": "talk.mp4"})
    assert reply.status_code == 422 and reply.json()["detail"][0]["loc"] == ["body", "file"]


def test_size_limit_is_enforced_while_reading(live: LiveWorker, monkeypatch) -> None:
    monkeypatch.setattr(clip_jobs, "MAX_UPLOAD_BYTES", 3 << 20)
    reply, sent = stream_upload(live, "big.mp4", 64 << 20)
    assert reply.startswith("HTTP/1.1 413")
    assert json.loads(reply.split("\r\n\r\n", 1)[1]) == {"detail": "Maximum upload size is 8GB."}
    assert sent < 32 << 20
    assert work_files(live) == [] and not live.state.jobs.busy()
    # exactly at the limit is accepted
    reply, _ = stream_upload(live, "fits.mp4", 3 << 20)
    assert reply.startswith("HTTP/1.1 200"), reply


@pytest.mark.parametrize("declared", [9 << 30, (8 << 30) + upload_stream.FORM_ALLOWANCE + 1])
def test_a_declared_length_over_the_limit_is_refused_before_reading(live: LiveWorker, declared: int) -> None:
    reply = live.headers_only("/api/jobs", declared)
    assert reply.startswith("HTTP/1.1 413")
    assert json.loads(reply.split("\r\n\r\n", 1)[1]) == {"detail": "Maximum upload size is 8GB."}
    assert work_files(live) == [] and not live.state.jobs.busy()


def test_uploads_and_results_are_private_to_the_user(live: LiveWorker) -> None:
    pipeline: StubPipeline = live.state.clip_jobs.pipeline
    job_id = live.post("/api/jobs", files={"file": ("talk.mp4", b"video")}).json()["job_id"]
    while not pipeline.requests:
        pass
    paths = live.state.paths
    assert (paths.work / f"{job_id}.mp4").stat().st_mode & 0o777 == 0o600
    pipeline.release.set()
    pipeline.finished.wait(10)
    while live.get(f"/api/jobs/{job_id}").json()["status"] == "processing":
        pass
    for folder in (paths.work, paths.output, paths.local, paths.output / job_id):
        assert folder.stat().st_mode & 0o777 == 0o700, folder
    for made in (paths.output / job_id).iterdir():
        assert made.stat().st_mode & 0o777 == 0o600, made


def test_refusals_come_before_the_body(live: LiveWorker, monkeypatch, tmp_path: Path) -> None:
    eight_gib = 8 << 30
    with monkeypatch.context() as engine_missing:
        engine_missing.setenv("PATH", str(tmp_path / "empty"))
        engine_missing.setenv("XDG_DATA_HOME", str(tmp_path / "empty"))
        reply = live.headers_only("/api/jobs", eight_gib)
    assert reply.startswith("HTTP/1.1 503") and media_tools.REPAIR_MESSAGE in reply

    monkeypatch.delenv("OPENAI_API_KEY")
    reply = live.headers_only("/api/jobs", eight_gib)
    assert reply.startswith("HTTP/1.1 503")
    assert '"Connect OpenAI in KELO’s Settings & connections first."' in reply
    monkeypatch.setenv("OPENAI_API_KEY", KEY)

    assert live.post("/api/jobs", files={"file": ("a.mp4", b"video")}).status_code == 200
    reply = live.headers_only("/api/jobs", eight_gib)
    assert reply.startswith("HTTP/1.1 429") and '"Local video worker already busy."' in reply
    live.state.clip_jobs.pipeline.release.set()


def test_job_lifecycle_and_restart(live: LiveWorker, worker_env: Path) -> None:
    pipeline: StubPipeline = live.state.clip_jobs.pipeline
    reply = live.post(
        "/api/jobs",
        files={"file": ("My Talk.MP4", b"video bytes")},
        data={"count": "50", "min_seconds": "5", "max_seconds": "500"},
    )
    job_id = reply.json()["job_id"]
    assert clip_library.is_job_id(job_id)
    while not pipeline.requests:
        pass
    data, request = pipeline.requests[0]
    assert data == b"video bytes"
    assert (request.count, request.minimum, request.maximum, request.framing) == (12, 12, 180, None)
    assert work_files(live) == [f"{job_id}.mp4"]
    assert live.get(f"/api/jobs/{job_id}").json() == {
        "id": job_id,
        "status": "processing",
        "message": "Finding candidate moments",
        "progress": 55,
        "result": None,
    }
    pipeline.release.set()
    pipeline.finished.wait(10)
    while live.get(f"/api/jobs/{job_id}").json()["status"] == "processing":
        pass
    job = live.get(f"/api/jobs/{job_id}").json()
    assert (job["status"], job["message"], job["progress"]) == ("done", "Ready to review", 100)
    assert job["result"] == {"clips": [ENTRY], "duration": 42.0, "input_size": 11}
    assert work_files(live) == []  # the source went with the finished job

    clip = live.get(f"/api/jobs/{job_id}/files/clip_01.mp4")
    assert (clip.status_code, clip.content, clip.headers["content-type"]) == (200, b"clip", "video/mp4")
    assert clip.headers["content-disposition"].startswith("inline")
    assert live.get(f"/api/jobs/{job_id}/files/manifest.json").json() == {"clips": [ENTRY]}
    assert live.get("/api/library").json() == [{"id": job_id, "clips": [ENTRY]}]

    live.close()
    again = LiveWorker()
    try:
        assert again.get(f"/api/jobs/{job_id}").json() == {
            "id": job_id,
            "status": "done",
            "progress": 100,
            "message": "Previously exported clips",
            "result": {"clips": [ENTRY]},
        }
        for path, detail in [
            ("/api/jobs/" + "0" * 18, "Job not found"),
            ("/api/jobs/../etc", None),
            (f"/api/jobs/{job_id}/files/clip_02.mp4", "Clip not found"),
            (f"/api/jobs/{job_id}/files/clip_01.ass", "Clip not found"),
            (f"/api/jobs/{job_id.upper()}/files/clip_01.mp4", "Clip not found"),
        ]:
            reply = again.get(path)
            assert reply.status_code == 404, path
            if detail:
                assert reply.json() == {"detail": detail}
    finally:
        again.close()


def test_failed_job_reports_and_keeps_its_source_until_it_expires(live: LiveWorker) -> None:
    message = "No spoken words found. This starter detects moments from speech; add vision/highlight detection later."

    def failed_job(name: str) -> str:
        live.state.clip_jobs.pipeline = pipeline = StubPipeline(error=message)
        pipeline.release.set()
        job_id = live.post("/api/jobs", files={"file": (name, b"x")}).json()["job_id"]
        pipeline.finished.wait(10)
        while (job := live.get(f"/api/jobs/{job_id}").json())["status"] == "processing":
            pass
        assert (job["status"], job["message"], job["progress"]) == ("error", message, 0)
        return job_id

    first = failed_job("talk.webm")
    assert work_files(live) == [f"{first}.webm"]  # kept for a retry
    assert live.get("/api/library").json() == []
    second = failed_job("talk.mov")  # the worker takes the next job
    assert work_files(live) == sorted([f"{first}.webm", f"{second}.mov"])
    expired = time.time() - clip_jobs.KEPT_SOURCE_SECONDS - 60
    os.utime(live.state.paths.work / f"{first}.webm", (expired, expired))
    third = failed_job("talk.mkv")
    assert work_files(live) == sorted([f"{second}.mov", f"{third}.mkv"])


def test_library_leaves_out_clips_that_are_not_free(live: LiveWorker) -> None:
    output = live.state.paths.output
    job_id = "ab" * 9
    folder = output / job_id
    folder.mkdir()
    names = [f"clip_0{i}.mp4" for i in range(1, 8)]
    for name in names[:6]:
        (folder / name).write_bytes(b"x")  # clip_07 has no file
    entries = [dict(ENTRY, file=name) for name in names]
    entries[1]["delete_requested_at"] = "2026-01-01T00:00:00+00:00"
    (folder / "manifest.json").write_text(json.dumps({"clips": entries}))
    (output / ("cd" * 9)).mkdir()
    (output / ("cd" * 9) / "manifest.json").write_text("{broken")
    postings = [  # clip, status, stored check
        ("clip_03.mp4", "approved", None),  # reserved
        ("clip_04.mp4", "submitted", {"state": "processing"}),  # reserved
        ("clip_05.mp4", "submitted", {"state": "unavailable"}),  # recoverable
        ("clip_06.mp4", "approved", None),
        ("clip_06.mp4", "needs_review", None),  # recoverable
    ]
    with sqlite3.connect(live.state.paths.database) as conn:
        for i, (name, status, check) in enumerate(postings):
            post_id = f"{i:020d}"
            conn.execute(
                "INSERT INTO postings VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
                (
                    post_id,
                    job_id,
                    name,
                    "youtube",
                    "t",
                    "c",
                    "public",
                    "2026-01-01T00:00:00+00:00",
                    status,
                    None,
                    None,
                    "2026-01-01T00:00:00+00:00",
                ),
            )
            if check:
                conn.execute("INSERT INTO publishing_checks VALUES (?, ?)", (post_id, json.dumps(check)))
    [job] = live.get("/api/library").json()
    assert job["id"] == job_id
    assert [c["file"] for c in job["clips"]] == ["clip_01.mp4", "clip_05.mp4", "clip_06.mp4"]
