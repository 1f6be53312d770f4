"""Imports of a public video over the worker's routes: a stand-in downloader
and a stand-in clip pipeline on a real worker."""

from __future__ import annotations

import sqlite3
import time
from collections.abc import Iterator
from pathlib import Path

import pytest

from kelo_clips.clips import library as clip_library
from kelo_clips.clips.engine import ClipRequest
from kelo_clips.discovery import imports, service
from kelo_clips.discovery.links import UNSUPPORTED, USE_HTTPS
from kelo_clips.lifecycle import start_worker
from kelo_clips.media import tools as media_tools
from live_worker import LiveWorker

KEY = "sk-test-0123456789abcdefghij"
SHORT = "https://youtu.be/dQw4w9WgXcQ"
WATCH = "https://www.youtube.com/watch?v=dQw4w9WgXcQ"
ENTRY = {"start": 0.0, "end": 1.0, "score": None, "selection": "transcript", "file": "clip_01.mp4"}


class StubPipeline:
    """Writes one clip from whatever source it is given."""

    def __init__(self) -> None:
        self.calls: list[tuple[Path, ClipRequest, int]] = []

    def __call__(self, source, work_dir, out_dir, request, progress, save_manifest):
        self.calls.append((source, request, source.stat().st_size))
        out_dir.mkdir(parents=True)
        (out_dir / "clip_01.mp4").write_bytes(b"clip")
        save_manifest(out_dir / "manifest.json", {"clips": [ENTRY]})
        return [ENTRY], 1.0


@pytest.fixture
def live(tmp_path: Path, clean_env: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[LiveWorker]:
    monkeypatch.setenv("KELO_CLIPS_DATA_DIR", str(tmp_path / "data"))
    monkeypatch.setenv("KELO_DISABLE_SCHEDULER", "1")
    monkeypatch.setenv("OPENAI_API_KEY", KEY)
    for name in ("KELO_DESKTOP_PROFILE", "KELO_MEDIA_TOOLS"):
        monkeypatch.delenv(name, raising=False)
    worker = LiveWorker()
    worker.state.clip_jobs.pipeline = StubPipeline()
    yield worker
    worker.close()


def finished(live: LiveWorker, job_id: str) -> dict:
    deadline = time.monotonic() + 60
    while (job := live.get(f"/api/jobs/{job_id}").json())["status"] == "processing":
        assert time.monotonic() < deadline, job
        time.sleep(0.05)
    return job


def imported(live: LiveWorker) -> list[tuple[str, str]]:
    with live.state.db.unit() as conn:
        return [(row["url"], row["job_id"]) for row in conn.execute("SELECT url, job_id FROM source_imports")]


def test_an_import_becomes_a_clip_job_with_its_source(live: LiveWorker, stand_in, tmp_path: Path) -> None:
    release = tmp_path / "release"
    live.state.discovery.downloads = stand_in(f"wait:{release}")
    reply = live.post(
        "/api/sources/import",
        json={"url": SHORT, "authorized": True, "count": 50, "min_seconds": 5, "max_seconds": 500},
    )
    assert reply.status_code == 200, reply.text
    job_id = reply.json()["job_id"]
    assert clip_library.is_job_id(job_id)
    assert imported(live) == [(WATCH, job_id)]

    # Other spellings of the same video are the same source, even while it imports.
    for again in (WATCH + "&t=10", "https://www.youtube.com/shorts/dQw4w9WgXcQ"):
        reply = live.post("/api/sources/import", json={"url": again, "authorized": True})
        assert (reply.status_code, reply.json()) == (409, {"detail": service.ALREADY_IMPORTED})
    reply = live.post("/api/sources/import", json={"url": "https://youtu.be/aaaaaaaaaaa", "authorized": True})
    assert (reply.status_code, reply.json()) == (429, {"detail": "Local video worker already busy."})
    job = live.get(f"/api/jobs/{job_id}").json()
    assert (job["status"], job["message"], job["progress"]) == ("processing", service.DOWNLOADING, 2)

    release.touch()
    job = finished(live, job_id)
    assert (job["status"], job["message"]) == ("done", "Ready to review"), job
    [(source, request, size)] = live.state.clip_jobs.pipeline.calls
    assert (source.name, size > 0) == ("source.mp4", True)
    assert (request.count, request.minimum, request.maximum) == (12, 12, 180)
    manifest = live.get(f"/api/jobs/{job_id}/files/manifest.json").json()
    assert manifest["clips"] == [ENTRY]
    assert (manifest["source"], manifest["pattern_version"]) == (WATCH, 1)
    assert manifest["imported_at"].endswith("+00:00")
    assert list(live.state.paths.work.iterdir()) == []  # the download folder is gone
    reply = live.post("/api/sources/import", json={"url": SHORT, "authorized": True})
    assert reply.status_code == 409


def test_a_failed_import_can_be_retried(live: LiveWorker, stand_in) -> None:
    live.state.discovery.downloads = stand_in("fail")
    job_id = live.post("/api/sources/import", json={"url": SHORT, "authorized": True}).json()["job_id"]
    job = finished(live, job_id)
    assert (job["status"], job["message"], job["progress"]) == ("error", imports.NOT_DOWNLOADABLE, 0)
    assert imported(live) == [] and list(live.state.paths.work.iterdir()) == []

    live.state.discovery.downloads = stand_in("video")
    job_id = live.post("/api/sources/import", json={"url": WATCH, "authorized": True}).json()["job_id"]
    assert finished(live, job_id)["status"] == "done"
    assert imported(live) == [(WATCH, job_id)]


@pytest.mark.parametrize(
    "body,status,detail",
    [
        ({"url": SHORT}, 400, service.CONFIRM_REUSE),
        ({"url": SHORT, "authorized": "true"}, 400, service.CONFIRM_REUSE),
        (["not", "an", "object"], 400, service.CONFIRM_REUSE),
        ({"url": "http://youtu.be/dQw4w9WgXcQ", "authorized": True}, 400, USE_HTTPS),
        ({"url": "https://www.youtube.com/@channel", "authorized": True}, 400, UNSUPPORTED),
        ({"url": SHORT, "authorized": True, "count": "many"}, 400, service.CHOOSE_NUMBERS),
        ({"url": SHORT, "authorized": True, "max_seconds": 1.5}, 400, service.CHOOSE_NUMBERS),
        ({"url": SHORT, "authorized": True, "min_seconds": True}, 400, service.CHOOSE_NUMBERS),
    ],
)
def test_import_request_refusals(live: LiveWorker, body, status: int, detail: str) -> None:
    reply = live.post("/api/sources/import", json=body)
    assert (reply.status_code, reply.json()) == (status, {"detail": detail})
    assert imported(live) == [] and not live.state.jobs.busy()


def test_an_import_needs_the_video_engine_and_a_key(
    live: LiveWorker, monkeypatch: pytest.MonkeyPatch, tmp_path: Path
) -> None:
    body = {"url": SHORT, "authorized": True}
    with monkeypatch.context() as engine_missing:
        engine_missing.setenv("PATH", str(tmp_path / "empty"))
        engine_missing.setenv("XDG_DATA_HOME", str(tmp_path / "empty"))
        reply = live.post("/api/sources/import", json=body)
    assert (reply.status_code, reply.json()) == (503, {"detail": media_tools.REPAIR_MESSAGE})
    monkeypatch.delenv("OPENAI_API_KEY")
    reply = live.post("/api/sources/import", json=body)
    assert (reply.status_code, reply.json()) == (503, {"detail": "Connect OpenAI in Settings & connections first."})
    assert imported(live) == []


def test_imports_left_unfinished_by_a_closed_worker_are_forgotten(
    tmp_path: Path, clean_env: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setenv("KELO_CLIPS_DATA_DIR", str(tmp_path / "data"))
    state = start_worker()
    finished_job, unfinished_job = "a" * 18, "b" * 18
    (state.paths.output / finished_job).mkdir()
    (state.paths.output / finished_job / "manifest.json").write_text('{"clips": []}')
    (state.paths.work / f"{unfinished_job}-import").mkdir()
    (state.paths.work / f"{unfinished_job}-import" / "source.mkv.part").write_bytes(b"x")
    (state.paths.work / "keep-import").mkdir()
    state.close()
    with sqlite3.connect(state.paths.database) as conn:
        conn.executemany(
            "INSERT INTO source_imports (url, job_id, created) VALUES (?, ?, '2026-03-02T15:00:00+00:00')",
            [("https://archive.org/details/done", finished_job), ("https://archive.org/details/cut", unfinished_job)],
        )
    state = start_worker()
    try:
        with state.db.unit() as conn:
            assert [row[0] for row in conn.execute("SELECT url FROM source_imports")] == [
                "https://archive.org/details/done"
            ]
        assert sorted(p.name for p in state.paths.work.iterdir()) == ["keep-import"]
    finally:
        state.close()
