"""Start-up of the worker and the state that lives as long as its process.

`start_worker` settles configuration and folders, claims the data root,
makes the request token, brings the database to its current version and
settles work that an earlier process left half done. What the domains offer
to the worker as a whole (background steps, studio files, work that a
restart would interrupt) is gathered from the domains themselves.
"""

from __future__ import annotations

import functools
import secrets
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import kelo_clips
from kelo_clips.accounts.service import Accounts
from kelo_clips.clips.jobs import JobTable
from kelo_clips.clips.service import ClipJobs, remove_interrupted_uploads
from kelo_clips.core import loops, settings
from kelo_clips.core.asset_table import AssetTable
from kelo_clips.core.context import WorkerContext
from kelo_clips.core.db import Database, migrate
from kelo_clips.core.domains import offers
from kelo_clips.core.instance_lock import InstanceLock
from kelo_clips.daily import service as daily_service
from kelo_clips.daily.service import Daily
from kelo_clips.discovery import service as discovery_service
from kelo_clips.discovery.service import Discovery
from kelo_clips.drafts import store as draft_store
from kelo_clips.drafts.actions import Assistant
from kelo_clips.drafts.service import Drafts
from kelo_clips.memes import service as meme_service
from kelo_clips.memes.service import Memes
from kelo_clips.post_copy import creative
from kelo_clips.post_copy.service import PostCopy
from kelo_clips.publishing import service as publishing
from kelo_clips.publishing.retention import DraftHolds
from kelo_clips.publishing.service import Publishing
from kelo_clips.review import store as review_store
from kelo_clips.review.exports import PackageExports
from kelo_clips.review.service import Packages
from kelo_clips.schema import MIGRATIONS
from kelo_clips.status import service as status_service
from kelo_clips.studio.service import Studio
from kelo_clips.vault.desktop_key import DesktopKeyRefresh
from kelo_clips.vault.store import Vault


@dataclass
class WorkerState:
    context: WorkerContext
    instance_lock: InstanceLock
    desktop_key: DesktopKeyRefresh
    vault: Vault
    accounts: Accounts
    jobs: JobTable
    clip_jobs: ClipJobs
    publishing: Publishing
    drafts: Drafts
    assistant: Assistant
    discovery: Discovery
    assets: AssetTable
    loops: dict[str, loops.BackgroundLoop]
    status: status_service.Status

    @property
    def code_dir(self) -> Path:
        return self.context.code_dir

    @property
    def paths(self) -> settings.DataPaths:
        return self.context.paths

    @property
    def token(self) -> str:
        return self.context.token

    @property
    def db(self) -> Database:
        return self.context.db

    @property
    def publishing_loop(self) -> loops.BackgroundLoop:
        return self.loops["publishing"]

    @property
    def discovery_loop(self) -> loops.BackgroundLoop:
        return self.loops["discovery"]

    def restart_active(self) -> bool:
        """Whether a restart now would interrupt work of any domain."""
        return self.status.restart_active()

    def start_loops(self) -> None:
        if not settings.env_flag("KELO_DISABLE_SCHEDULER"):
            for loop in self.loops.values():
                loop.start()

    def close(self) -> None:
        for loop in reversed(self.loops.values()):
            loop.stop()
        self.instance_lock.release()


def _settle(db: Database, paths: settings.DataPaths) -> None:
    """Repairs of work that the previous process left half done, in this order."""
    discovery_service.settle_interrupted_imports(db, paths)
    publishing.settle_interrupted_postings(db)
    draft_store.settle_interrupted(db)
    meme_service.settle_interrupted(db, paths)
    review_store.settle_interrupted(db)
    daily_service.settle_interrupted(db)


def _loops(context: WorkerContext) -> dict[str, loops.BackgroundLoop]:
    steps = [(domain, step) for domain, module in offers(kelo_clips, "loop") for step in module.STEPS]
    return loops.assemble(steps, context)


def _assets(context: WorkerContext) -> AssetTable:
    declared = [(domain, module.ASSETS) for domain, module in offers(kelo_clips, "assets")]
    return AssetTable.build(context.code_dir / "static", declared)


def _restart_checks(context: WorkerContext) -> list[Callable[[], bool]]:
    return [functools.partial(module.in_progress, context) for _domain, module in offers(kelo_clips, "activity")]


def start_worker(code_dir: Path = settings.CODE_DIR) -> WorkerState:
    """Everything before serving; raises AnotherWorkerRunning on a claimed data root."""
    started = time.time()
    settings.keep_files_private()
    settings.load_env_file(code_dir)
    paths = settings.data_paths(code_dir)
    # Claim the data root before anything reads or repairs its state.
    instance_lock = InstanceLock(paths.local)
    try:
        remove_interrupted_uploads(paths.work, started)
        desktop_key = DesktopKeyRefresh()
        creative.use_key_refresh(desktop_key.refresh)
        # The vault unlocks its key on first use, so a locked vault never stops the worker.
        vault = Vault(paths.local)
        token = secrets.token_urlsafe(32)
        db = Database(paths.database)
        migrate(db, MIGRATIONS)
        _settle(db, paths)
        context = WorkerContext(code_dir=code_dir, paths=paths, token=token, db=db)
        jobs = JobTable()
        accounts = Accounts(vault)
        clip_jobs = ClipJobs(paths, jobs, desktop_key, held_clips=lambda: publishing.held_clips(db))
        holds = DraftHolds(
            kept=draft_store.clips_with_open_drafts,
            submitting=draft_store.clip_draft_submitting,
            discard=draft_store.discard_for_clip,
        )
        queue = Publishing(db, paths, accounts, jobs.lock, exports=PackageExports(db, paths), drafts=holds)
        drafts = Drafts(db, paths, accounts, queue)
        discovery = Discovery(db, vault, accounts, clip_jobs, paths)
        post_copy = PostCopy(db, paths, accounts)
        packages = Packages(db, paths, accounts, queue, post_copy)
        memes = Memes(db, paths, accounts, discovery, jobs)
        daily = Daily(db, vault, paths.output, discovery, queue.accounts_view, packages)
        assets = _assets(context)
        status = status_service.Status(
            report=lambda: status_service.status(desktop_key, accounts, queue.health(), clip_job_running=jobs.busy()),
            restart_checks=_restart_checks(context),
        )
        assistant = Assistant(
            context=context,
            accounts=accounts,
            publishing=queue,
            drafts=drafts,
            discovery=discovery,
            jobs=jobs,
            clip_jobs=clip_jobs,
            status=status.report,
        )
        studio = Studio(code_dir / "static" / "studio", token, assets)
        services = (accounts, clip_jobs, queue, drafts, assistant, discovery, post_copy, packages, memes, daily)
        for service in (*services, status, studio):
            context.provide(service)
        return WorkerState(
            context=context,
            instance_lock=instance_lock,
            desktop_key=desktop_key,
            vault=vault,
            accounts=accounts,
            jobs=jobs,
            clip_jobs=clip_jobs,
            publishing=queue,
            drafts=drafts,
            assistant=assistant,
            discovery=discovery,
            assets=assets,
            loops=_loops(context),
            status=status,
        )
    except BaseException:
        instance_lock.release()
        raise
