"""Start-up settings: the `.env` file and the data root."""

from __future__ import annotations

import os
from pathlib import Path

import pytest

from kelo_clips.core import settings

CODE_DIR = settings.CODE_DIR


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
    assert settings.data_paths(tmp_path).root == tmp_path  # the code folder by default
