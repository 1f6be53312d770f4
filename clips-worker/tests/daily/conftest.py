"""Fixtures of the daily clips tests (the worker itself is in helpers/daily_worker.py)."""

from __future__ import annotations

import time
from collections.abc import Iterator
from pathlib import Path

import pytest

from creative_openai import openai as openai
from daily_worker import DOCS, KEY, Clock, DailyWorker
from discovery_fake import DiscoveryFake
from live_worker import LiveWorker
from platform_fixtures import clean_env as clean_env
from platform_fixtures import platforms as platforms
from studio import studio as studio


@pytest.fixture
def worker(tmp_path: Path, clean_env: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[DailyWorker]:
    monkeypatch.setenv("KELO_CLIPS_DATA_DIR", str(tmp_path / "data"))
    monkeypatch.setenv("KELO_DISABLE_SCHEDULER", "1")
    monkeypatch.setenv("OPENAI_API_KEY", KEY)
    for name in ("KELO_DESKTOP_PROFILE", "KELO_MEDIA_TOOLS"):
        monkeypatch.delenv(name, raising=False)
    with DiscoveryFake() as fake:
        monkeypatch.setenv("KELO_ARCHIVE_BASE_URL", fake.base_url)
        fake.archive_docs = list(DOCS)
        live = LiveWorker()
        try:
            daily = DailyWorker(live, Clock(), fake, tmp_path / "stand-in")
            (tmp_path / "stand-in").mkdir()
            yield daily
            daily.release.touch()
            deadline = time.monotonic() + 30
            while daily.daily.active and time.monotonic() < deadline:
                time.sleep(0.05)
        finally:
            live.close()
