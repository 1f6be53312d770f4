"""Uploads cut short by a crash: the partial sources they leave are removed at
the next start, as are sources kept from failed jobs too long, and nothing
else is."""

from __future__ import annotations

import os
import socket
import time
from pathlib import Path

import pytest

from kelo_clips.clips import service as clip_service
from kelo_clips.core import settings
from kelo_clips.lifecycle import start_worker
from live_worker import upload_head
from worker_process import WorkerProcess

KEY = "sk-test-0123456789abcdefghij"
JOB = "0123456789abcdef01"


def files_in(folder: Path) -> list[str]:
    return sorted(p.name for p in folder.iterdir() if not p.is_dir())


def test_kill_during_uploads_leaves_no_partial_source_after_the_next_start(data_root: Path) -> None:
    work = data_root / "work"
    for _ in range(5):
        worker = WorkerProcess(data_root, OPENAI_API_KEY=KEY).start()
        assert files_in(work) == []  # what the last crash left is gone
        head, preamble, _ = upload_head(worker.port, worker.token(), "talk.mp4", 512 << 20)
        with socket.create_connection(("127.0.0.1", worker.port), timeout=10) as conn:
            conn.sendall(head + preamble)
            piece = b"\0" * (1 << 20)
            deadline = time.monotonic() + 30
            while not (receiving := [p for p in work.iterdir() if p.is_file()]) or (
                receiving[0].stat().st_size < 4 << 20
            ):
                assert time.monotonic() < deadline, worker.log()
                conn.sendall(piece)
            assert worker.process is not None
            worker.process.kill()
            worker.process.wait()
        assert len(files_in(work)) == 1
    worker = WorkerProcess(data_root, OPENAI_API_KEY=KEY).start()
    try:
        assert files_in(work) == []
        assert worker.post("/api/jobs", token=worker.token(), files={"file": ("a.mp4", b"x")}).status_code == 200
    finally:
        worker.stop()


def test_only_partial_uploads_and_expired_kept_sources_are_removed(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setenv("KELO_CLIPS_DATA_DIR", str(tmp_path))
    work = tmp_path / "work"
    work.mkdir()
    an_hour_ago = time.time() - 3600
    removed = [f"{JOB}.mp4.part", f"{JOB}.webm.part", f"{JOB[:-1]}5.mov"]
    kept = [
        f"{JOB}.mp4",  # a whole source, whose job ended with the process
        f"{JOB}.txt.part",
        f"{JOB[:-1]}.mp4.part",
        f"{JOB.upper()}.mov.part",
        "notes.part",
    ]
    for name in removed + kept:
        (work / name).write_bytes(b"x")
        os.utime(work / name, (an_hour_ago, an_hour_ago))
    (work / f"{JOB[:-1]}2.mkv.part").write_bytes(b"x")  # written after the start (a clock set back)
    os.utime(work / f"{JOB[:-1]}2.mkv.part", (time.time() + 3600, time.time() + 3600))
    kept.append(f"{JOB[:-1]}2.mkv.part")
    expired = time.time() - clip_service.KEPT_SOURCE_SECONDS - 60
    os.utime(work / f"{JOB[:-1]}5.mov", (expired, expired))  # a failed job's source, kept too long
    (work / f"{JOB[:-1]}3.mp4.part").mkdir()
    (tmp_path / "elsewhere.mp4").write_bytes(b"x")
    (work / f"{JOB[:-1]}4.mp4.part").symlink_to(tmp_path / "elsewhere.mp4")
    os.utime(work / f"{JOB[:-1]}4.mp4.part", (an_hour_ago, an_hour_ago), follow_symlinks=False)
    kept.append(f"{JOB[:-1]}4.mp4.part")

    state = start_worker(settings.CODE_DIR)
    state.close()
    assert files_in(work) == sorted(kept)
    assert (work / f"{JOB[:-1]}3.mp4.part").is_dir() and (tmp_path / "elsewhere.mp4").exists()
