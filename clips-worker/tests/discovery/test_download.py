"""The download of one public video: the child process, its outcomes, its
time limit, and the downloader's own refusals."""

from __future__ import annotations

import json
import os
import subprocess
import time
from pathlib import Path

import pytest

from fake_server import FakeServer, Reply
from kelo_clips.core.settings import CODE_DIR
from kelo_clips.discovery import downloader, imports
from kelo_clips.discovery.imports import ImportFailure

LINK = "https://youtu.be/dQw4w9WgXcQ"
WATCH = "https://www.youtube.com/watch?v=dQw4w9WgXcQ"


def alive(pid: int) -> bool:
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state != "Z"


def left_alive(pids: list[int]) -> list[int]:
    """The processes still alive once a killed group had a moment to go."""
    deadline = time.monotonic() + 5
    while [pid for pid in pids if alive(pid)] and time.monotonic() < deadline:
        time.sleep(0.02)
    return [pid for pid in pids if alive(pid)]


def test_a_downloaded_video_is_found_and_the_child_gets_no_secrets(
    stand_in, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test-0123456789abcdefghij")
    monkeypatch.setenv("TIKTOK_CLIENT_SECRET", "app-secret")
    folder = tmp_path / "job-import"
    video = stand_in("video").download(LINK, folder)
    assert video == folder / "source.mp4" and video.stat().st_size > 0
    call = json.loads((folder / "call.json").read_text())
    assert (call["link"], call["cwd"]) == (WATCH, str(folder))
    assert "PATH" in call["env"]
    assert not {"OPENAI_API_KEY", "TIKTOK_CLIENT_SECRET"} & set(call["env"])


@pytest.mark.parametrize(
    "mode,message",
    [
        ("fail", imports.NOT_DOWNLOADABLE),
        ("nothing", imports.NO_VIDEO),
        ("two", imports.NO_VIDEO),
        ("text", imports.NO_VIDEO),
        ("big", imports.NO_VIDEO),
    ],
)
def test_a_download_without_one_usable_video_fails(stand_in, tmp_path: Path, mode: str, message: str) -> None:
    with pytest.raises(ImportFailure) as failed:
        stand_in(mode).download(LINK, tmp_path / "job-import")
    assert failed.value.detail == message


def test_too_little_free_space_refuses_before_the_downloader_starts(stand_in, tmp_path: Path) -> None:
    seen: list[Path] = []

    def free_bytes(folder: Path) -> int:
        seen.append(folder)
        return imports.MIN_FREE_BYTES - 1

    folder = tmp_path / "job-import"
    with pytest.raises(ImportFailure, match=f"^{imports.FREE_SPACE}$"):
        stand_in("video", free_bytes=free_bytes).download(LINK, folder)
    assert seen == [folder] and list(folder.iterdir()) == []


def test_a_hanging_downloader_is_killed_with_its_children_at_the_time_limit(stand_in, tmp_path: Path) -> None:
    folder = tmp_path / "job-import"
    with pytest.raises(ImportFailure, match=f"^{imports.TIMED_OUT}$"):
        stand_in("hang", time_limit=2.0).download(LINK, folder)
    pids = json.loads((folder / "pids.json").read_text())
    assert len(pids) == 2 and os.getpid() not in pids
    assert left_alive(pids) == []


@pytest.mark.parametrize(
    "info,reason",
    [
        ({"duration": 600}, None),
        ({"duration": 7200.0, "live_status": "was_live"}, None),
        ({"duration": 600, "is_live": True}, "live or upcoming stream"),
        ({"duration": None, "live_status": "is_upcoming"}, "live or upcoming stream"),
        ({"duration": 600, "_has_drm": True}, "DRM-protected"),
        ({"duration": 600, "requested_formats": [{"has_drm": False}, {"has_drm": True}]}, "DRM-protected"),
        ({"duration": 600, "formats": [{"has_drm": "maybe"}]}, None),
        ({}, "no duration"),
        ({"duration": "600"}, "no duration"),
        ({"duration": 7200.5}, "longer than two hours"),
    ],
)
def test_downloader_refuses_live_drm_and_overlong_items(info: dict, reason: str | None) -> None:
    assert downloader.refusal(info) == reason


def test_downloader_stops_once_the_streams_together_pass_the_limit() -> None:
    guard = downloader.SizeGuard(limit=100)
    guard({"filename": "source.f1.mp4", "downloaded_bytes": 60})
    guard({"filename": "source.f1.mp4", "downloaded_bytes": 60, "status": "finished", "total_bytes": 60})
    guard({"filename": "source.f2.m4a", "downloaded_bytes": 40})
    with pytest.raises(downloader.Refused):
        guard({"filename": "source.f2.m4a", "downloaded_bytes": 41})


def test_the_downloader_starts_as_a_module_of_this_interpreter(tmp_path: Path) -> None:
    # Missing its folder argument, it exits 2 once its module and yt-dlp are loaded.
    done = subprocess.run(
        [*imports.Downloads().command, "--download", LINK],
        cwd=tmp_path,
        env=imports._child_environment(CODE_DIR),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=60,
    )
    assert (done.returncode, done.stderr) == (2, b"")


@pytest.mark.parametrize(
    "argv,status",
    [
        ([], 2),
        (["--fetch", LINK, "."], 2),
        (["--download", LINK], 2),
        (["--download", LINK, "/no/such/folder"], 2),
        (["--download", "https://example.com/video.mp4", "{folder}"], 1),
    ],
)
def test_downloader_arguments(tmp_path: Path, argv: list[str], status: int) -> None:
    assert downloader.main([arg.format(folder=tmp_path) for arg in argv]) == status
    assert list(tmp_path.iterdir()) == []


def test_downloader_checks_an_item_before_downloading_it(tmp_path: Path) -> None:
    # A bare file has no known duration, so it is refused before any byte is kept.
    with FakeServer() as server:
        server.add_route(
            "GET", "/clip.mp4", lambda _r, _p: Reply(body=b"\0" * 4096, headers={"Content-Type": "video/mp4"})
        )
        with pytest.raises(downloader.Refused):
            downloader.download(f"{server.base_url}/clip.mp4", tmp_path)
    assert list(tmp_path.iterdir()) == []
