"""Start-up of the worker in this process: loops, studio files, restart checks."""

from __future__ import annotations

from pathlib import Path

import pytest

from kelo_clips import app as web_app
from kelo_clips.core import settings
from kelo_clips.lifecycle import start_worker

CODE_DIR = settings.CODE_DIR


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


def test_studio_files_are_the_fixed_list_in_their_features_folders(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setenv("KELO_CLIPS_DATA_DIR", str(tmp_path))
    state = start_worker(CODE_DIR)
    try:
        files = {
            name: (path.relative_to(CODE_DIR / "static").parts[0], kind)
            for name, (path, kind) in state.assets.files.items()
        }
    finally:
        state.close()
    assert files == {
        "memes.js": ("memes", "text/javascript"),
        "connections.js": ("accounts", "text/javascript"),
        "assistant.js": ("drafts", "text/javascript"),
        "post-assistant.js": ("review", "text/javascript"),
        "review-choices.js": ("review", "text/javascript"),
        "discovery.js": ("discovery", "text/javascript"),
        "studio.js": ("studio", "text/javascript"),
        "dom.js": ("studio", "text/javascript"),
        "api.js": ("studio", "text/javascript"),
        "page.js": ("studio", "text/javascript"),
        "library.js": ("studio", "text/javascript"),
        "queue.js": ("studio", "text/javascript"),
        "daily.js": ("daily", "text/javascript"),
        "tokens.css": ("studio", "text/css"),
        "studio.css": ("studio", "text/css"),
        "creative.css": ("studio", "text/css"),
        "icon.svg": ("studio", "image/svg+xml"),
        "favicon.ico": ("studio", "image/x-icon"),
        "connection-guide.html": ("accounts", "text/html"),
        "connection-guide.mp4": ("accounts", "video/mp4"),
        "guide-cover.png": ("accounts", "image/png"),
        "callback.js": ("accounts", "text/javascript"),
        "platform-guide.js": ("accounts", "text/javascript"),
        "guide-youtube.html": ("accounts", "text/html"),
        "guide-instagram.html": ("accounts", "text/html"),
        "guide-facebook.html": ("accounts", "text/html"),
        "guide-tiktok.html": ("accounts", "text/html"),
    }
