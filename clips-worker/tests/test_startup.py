"""Start-up settings and the background loops, in this process."""
from __future__ import annotations

import logging
import os
from pathlib import Path

import pytest

from kelo_clips.core import settings
from kelo_clips import app as web_app
from kelo_clips.core.loops import BackgroundLoop
from kelo_clips.lifecycle import start_worker

CODE_DIR = Path(__file__).resolve().parent.parent


def test_env_file_fills_in_but_never_overrides(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    (tmp_path / ".env").write_text("KELO_TEST_FROM_FILE=file\nKELO_TEST_BOTH=file\n# comment\n")
    monkeypatch.delenv("KELO_TEST_FROM_FILE", raising=False)
    monkeypatch.setenv("KELO_TEST_BOTH", "environment")
    settings.load_env_file(tmp_path)
    assert (os.environ["KELO_TEST_FROM_FILE"], os.environ["KELO_TEST_BOTH"]) == ("file", "environment")
    os.environ.pop("KELO_TEST_FROM_FILE")


def test_data_root_folders(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("KELO_CLIPS_DATA_DIR", str(tmp_path / "root"))
    paths = settings.data_paths(CODE_DIR)
    assert all(p.is_dir() for p in (paths.work, paths.output, paths.local))
    assert paths.database == tmp_path / "root" / ".local" / "queue.sqlite3"
    assert paths.local.stat().st_mode & 0o077 == 0
    monkeypatch.delenv("KELO_CLIPS_DATA_DIR")
    assert settings.data_paths(tmp_path).root == tmp_path   # the code folder by default


def test_a_failing_step_does_not_stop_the_others(caplog: pytest.LogCaptureFixture) -> None:
    ran: list[str] = []
    loop = BackgroundLoop("discovery", 60)

    def scan() -> None:
        raise RuntimeError("scan broke")

    loop.steps += [scan, lambda: ran.append("daily")]
    with caplog.at_level(logging.ERROR, logger="kelo.clips"):
        loop.run_once()
        loop.run_once()
    assert ran == ["daily", "daily"]
    assert "scan broke" in caplog.text


@pytest.mark.parametrize("flag,running", [("1", False), ("0", True), ("", True)])
def test_scheduler_setting(tmp_path: Path, monkeypatch: pytest.MonkeyPatch, flag: str, running: bool) -> None:
    monkeypatch.setenv("KELO_CLIPS_DATA_DIR", str(tmp_path))
    monkeypatch.setenv("KELO_DISABLE_SCHEDULER", flag)
    state = start_worker(CODE_DIR)
    try:
        web_app.create_app(state)
        assert (state.publishing_loop.running, state.discovery_loop.running) == (running, running)
    finally:
        state.close()
    assert not state.publishing_loop.running
