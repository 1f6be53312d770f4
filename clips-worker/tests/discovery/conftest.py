from __future__ import annotations

import sys
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from datetime import UTC, datetime, timedelta
from pathlib import Path

import pytest

from discovery_fake import DiscoveryFake
from kelo_clips.accounts.service import Accounts
from kelo_clips.clips.jobs import JobTable
from kelo_clips.clips.service import ClipJobs
from kelo_clips.core.db import Database, migrate
from kelo_clips.core.settings import data_paths
from kelo_clips.discovery.imports import Downloads
from kelo_clips.discovery.service import Discovery
from kelo_clips.schema import MIGRATIONS
from kelo_clips.vault.desktop_key import DesktopKeyRefresh
from kelo_clips.vault.store import Vault
from platform_fixtures import clean_env as clean_env
from platform_fixtures import vault as vault

STAND_IN = Path(__file__).with_name("stand_in_downloader.py")
START = datetime(2026, 3, 2, 15, 0, tzinfo=UTC)


def stand_in_downloads(mode: str, **settings) -> Downloads:
    return Downloads(command=(sys.executable, str(STAND_IN), mode), **settings)


@pytest.fixture
def stand_in() -> Callable[..., Downloads]:
    """Downloads(mode, **settings) through the stand-in downloader acting in `mode`."""
    return stand_in_downloads


@dataclass
class Clock:
    moment: datetime = START
    # A whole number of seconds, so that advancing by whole hours adds exactly.
    ticks: float = 1000.0

    def now(self) -> datetime:
        return self.moment

    def monotonic(self) -> float:
        return self.ticks

    def advance(self, **delta: float) -> None:
        step = timedelta(**delta)
        self.moment += step
        self.ticks += step.total_seconds()


@pytest.fixture
def providers(clean_env: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[DiscoveryFake]:
    """The providers' fake, with every discovery address pointing at it."""
    with DiscoveryFake() as fake:
        for setting in (
            "KELO_YOUTUBE_BASE_URL",
            "KELO_GOOGLE_TOKEN_BASE_URL",
            "KELO_TWITCH_AUTH_BASE_URL",
            "KELO_TWITCH_API_BASE_URL",
            "KELO_ARCHIVE_BASE_URL",
        ):
            monkeypatch.setenv(setting, fake.base_url)
        yield fake


@pytest.fixture
def clock() -> Clock:
    return Clock()


@pytest.fixture
def discovery(tmp_path: Path, vault: Vault, clock: Clock, monkeypatch: pytest.MonkeyPatch) -> Discovery:
    monkeypatch.setenv("KELO_CLIPS_DATA_DIR", str(tmp_path / "data"))
    paths = data_paths(tmp_path)
    db = Database(paths.database)
    migrate(db, MIGRATIONS)
    clip_jobs = ClipJobs(paths, JobTable(), DesktopKeyRefresh(), held_clips=set)
    return Discovery(
        db,
        vault,
        Accounts(vault),
        clip_jobs,
        paths,
        now=clock.now,
        monotonic=clock.monotonic,
        downloads=stand_in_downloads("video"),
    )
