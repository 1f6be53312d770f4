"""Start-up of the worker and the state that lives as long as its process.

`start_worker` settles configuration and folders, claims the data root,
makes the request token, prepares the database and settles work that an
earlier process left half done.
"""
from __future__ import annotations

import secrets
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

from kelo_clips.clips.jobs import JobTable
from kelo_clips.clips.service import ClipJobs
from kelo_clips.core import settings
from kelo_clips.core.db import Database, migrate
from kelo_clips.core.instance_lock import InstanceLock
from kelo_clips.core.loops import BackgroundLoop
from kelo_clips.publishing import service as publishing
from kelo_clips.schema import MIGRATIONS
from kelo_clips.vault.desktop_key import DesktopKeyRefresh

PUBLISHING_INTERVAL_SECONDS = 12.0
DISCOVERY_INTERVAL_SECONDS = 60.0

@dataclass
class WorkerState:
    code_dir: Path
    paths: settings.DataPaths
    instance_lock: InstanceLock
    token: str
    db: Database
    desktop_key: DesktopKeyRefresh
    jobs: JobTable
    clip_jobs: ClipJobs
    publishing_loop: BackgroundLoop
    discovery_loop: BackgroundLoop
    restart_checks: list[Callable[[], bool]] = field(default_factory=list)

    def restart_active(self) -> bool:
        return publishing.postings_in_flight(self.db) or any(check() for check in self.restart_checks)

    def start_loops(self) -> None:
        if not settings.env_flag("KELO_DISABLE_SCHEDULER"):
            self.discovery_loop.start()
            self.publishing_loop.start()

    def close(self) -> None:
        self.publishing_loop.stop()
        self.discovery_loop.stop()
        self.instance_lock.release()


def start_worker(code_dir: Path = settings.CODE_DIR) -> WorkerState:
    """Everything before serving; raises AnotherWorkerRunning on a claimed data root."""
    settings.load_env_file(code_dir)
    paths = settings.data_paths(code_dir)
    # Claim the data root before anything reads or repairs its state.
    instance_lock = InstanceLock(paths.local)
    try:
        desktop_key = DesktopKeyRefresh()
        token = secrets.token_urlsafe(32)
        db = Database(paths.database)
        migrate(db, MIGRATIONS)
        publishing.settle_interrupted_postings(db)
        jobs = JobTable()
        return WorkerState(
            code_dir=code_dir,
            paths=paths,
            instance_lock=instance_lock,
            token=token,
            db=db,
            desktop_key=desktop_key,
            jobs=jobs,
            clip_jobs=ClipJobs(paths, jobs, desktop_key, held_clips=lambda: publishing.held_clips(db)),
            publishing_loop=BackgroundLoop("publishing", PUBLISHING_INTERVAL_SECONDS),
            discovery_loop=BackgroundLoop("discovery", DISCOVERY_INTERVAL_SECONDS),
        )
    except BaseException:
        instance_lock.release()
        raise
