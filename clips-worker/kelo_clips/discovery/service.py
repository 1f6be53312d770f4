"""Source discovery: settings, scans with their cache and daily budget, and
imports of one public video into an ordinary clip job.

What other features use:

    scan(settings=None) -> result       a scan with the given (else the saved) settings
    overview() -> {settings, results}   the saved settings and the latest picks
    create_source_job(url, request, start=True) -> SourceJob
    run_source_job(job) -> job record   runs a job made with start=False to its end

(The assistant's two actions are in `actions.py`.)

Nothing is downloaded, paid for or posted by a scan: it only searches. A
scan is charged to the day's budget before the provider is asked, and the
charge stands when the search then fails; an answer from the cache costs
nothing. A link is imported once: a failed import forgets it again.
"""

from __future__ import annotations

import logging
import shutil
import threading
import time
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from datetime import UTC, datetime, timedelta
from typing import Any

from kelo_clips.accounts.service import Accounts, ReconnectRequired
from kelo_clips.clips import library as clip_library
from kelo_clips.clips.engine import ClipRequest
from kelo_clips.clips.service import BUSY, ClipJobs, JobForm, clip_request
from kelo_clips.core import errors
from kelo_clips.core.clock import iso_utc, utc_now
from kelo_clips.core.db import Database
from kelo_clips.core.settings import DataPaths
from kelo_clips.discovery import providers, tables
from kelo_clips.discovery.imports import Downloads
from kelo_clips.discovery.links import canonical_link
from kelo_clips.discovery.providers import ScanRefused, SourceUnavailable
from kelo_clips.discovery.ranking import CANDIDATE_LIMIT, PATTERN, PATTERN_VERSION, SCAN_HOURS, SHORTLIST, rank
from kelo_clips.media import tools as media_tools
from kelo_clips.vault.desktop_key import openai_key
from kelo_clips.vault.store import Vault, VaultError

PROVIDERS = ("youtube", "twitch", "movies")
SETTINGS_ENTRY = "discovery_settings"
TWITCH_ENTRY = "discovery_twitch"
DEFAULT_QUERY = "storytelling"
QUERY_LIMIT = 120
CLIENT_ID_LIMIT = 200
CLIENT_SECRET_LIMIT = 300
DAILY_SCANS = 8
AUTOMATIC_EVERY_SECONDS = SCAN_HOURS * 3600.0

CHOOSE_PROVIDER = "Choose YouTube, Twitch, or Movies."
CHOOSE_TOPIC = "Choose a topic first."
BOTH_TWITCH = "Enter both Twitch credentials."
SCAN_RUNNING = "A discovery scan is already running."
BUDGET_USED = "Daily discovery budget used. Existing picks remain available; try tomorrow."
CONFIRM_REUSE = "Confirm you own or have permission to reuse this source."
CHOOSE_NUMBERS = "Choose whole numbers for the clip count and lengths."
CONNECT_OPENAI = "Connect OpenAI in Settings & connections first."
ALREADY_IMPORTED = "This source has already been imported. Check your clip library."
IMPORT_FAILED = "Source import failed. Try again or use an authorized local file."
STARTING = "Starting source import"
DOWNLOADING = "Downloading public source (up to two hours / 2 GB)"
YOUTUBE_REVOKED = (
    "Google expired or revoked your YouTube authorization. Reconnect YouTube in Accounts, then find today’s "
    "source again. Your daily plan and queued posts are kept."
)
YOUTUBE_APP_REJECTED = (
    "Google rejected the YouTube app credentials. Check YouTube app settings, then reconnect your account."
)
YOUTUBE_RECONNECT = "Reconnect YouTube in Accounts to enable source discovery."
YOUTUBE_NOT_RENEWED = (
    "KELO could not renew the YouTube connection. Check your internet connection and retry; if it continues, "
    "reconnect YouTube in Accounts."
)

log = logging.getLogger("kelo.clips")


@dataclass(frozen=True)
class SourceSettings:
    provider: str = "youtube"
    query: str = DEFAULT_QUERY
    enabled: bool = False


@dataclass(frozen=True)
class SourceJob:
    """A registered source job: the clip job's id, the canonical link and the clip options."""

    job_id: str
    url: str
    request: ClipRequest


@dataclass(frozen=True)
class SettingsChange:
    """Discovery's settings as a person saved them, each past its rule; the
    Twitch app's id and secret when both were given."""

    provider: str
    query: str
    enabled: bool
    twitch: tuple[str, str] | None = None

    @classmethod
    def of(cls, body: Any) -> SettingsChange:
        if not isinstance(body, Mapping):
            raise ScanRefused(CHOOSE_PROVIDER)
        provider, query = checked_settings(body.get("provider"), body.get("query"))
        client_id, secret = body.get("client_id"), body.get("client_secret")
        twitch = None
        if client_id or secret:
            if not isinstance(client_id, str) or not isinstance(secret, str):
                raise ScanRefused(BOTH_TWITCH)
            client_id, secret = client_id.strip()[:CLIENT_ID_LIMIT], secret.strip()[:CLIENT_SECRET_LIMIT]
            if not client_id or not secret:
                raise ScanRefused(BOTH_TWITCH)
            twitch = (client_id, secret)
        return cls(provider, query, body.get("enabled") is True, twitch)


class ScanBusy(errors.Conflict):
    """Another scan is running."""


def youtube_token_failure(error: errors.DomainError) -> errors.DomainError:
    """The sentence for a YouTube connection that cannot give a token, chosen by the failure's text."""
    text = f"{error.detail} {getattr(error, 'code', None) or ''}".lower()
    if isinstance(error, ReconnectRequired) or "invalid_grant" in text:
        return ScanRefused(YOUTUBE_REVOKED)
    if "invalid_client" in text:
        return ScanRefused(YOUTUBE_APP_REJECTED)
    if "connect your" in text or "refresh token" in text:
        return ScanRefused(YOUTUBE_RECONNECT)
    return SourceUnavailable(YOUTUBE_NOT_RENEWED)


def trimmed_query(query: Any) -> str:
    return query.strip()[:QUERY_LIMIT].strip() if isinstance(query, str) else ""


def checked_settings(provider: Any, query: Any) -> tuple[str, str]:
    """The provider and the trimmed query, or ScanRefused."""
    if provider not in PROVIDERS:
        raise ScanRefused(CHOOSE_PROVIDER)
    text = trimmed_query(query)
    if provider == "youtube" and not text:
        raise ScanRefused(CHOOSE_TOPIC)
    return provider, text


def _whole_number(value: Any, default: int) -> int:
    if value is None:
        return default
    if isinstance(value, bool):
        raise errors.InvalidRequest(CHOOSE_NUMBERS)
    if isinstance(value, int):
        return value
    if isinstance(value, float) and value.is_integer():
        return int(value)
    if isinstance(value, str) and value.strip().lstrip("-").isdigit():
        return int(value.strip())
    raise errors.InvalidRequest(CHOOSE_NUMBERS)


def import_request(body: Any) -> tuple[str, ClipRequest]:
    """The canonical link and the clamped clip options of an import request."""
    if not isinstance(body, Mapping) or body.get("authorized") is not True:
        raise errors.InvalidRequest(CONFIRM_REUSE)
    url = canonical_link(body.get("url"))
    form = JobForm(
        count=_whole_number(body.get("count"), JobForm.count),
        min_seconds=_whole_number(body.get("min_seconds"), JobForm.min_seconds),
        max_seconds=_whole_number(body.get("max_seconds"), JobForm.max_seconds),
    )
    return url, clip_request(form)


class Discovery:
    def __init__(
        self,
        db: Database,
        vault: Vault,
        accounts: Accounts,
        clip_jobs: ClipJobs,
        paths: DataPaths,
        *,
        downloads: Downloads | None = None,
        now: Callable[[], datetime] = utc_now,
        monotonic: Callable[[], float] = time.monotonic,
    ) -> None:
        self.db = db
        self.vault = vault
        self.accounts = accounts
        self.clip_jobs = clip_jobs
        self.paths = paths
        self.downloads = downloads or Downloads()
        self.now = now
        self.monotonic = monotonic
        self._scan_lock = threading.Lock()
        self._last_automatic: float | None = None

    # ------------------------------------------------------------ settings
    def settings(self) -> SourceSettings:
        saved = self.vault.get(SETTINGS_ENTRY)
        saved = saved if isinstance(saved, dict) else {}
        provider = saved.get("provider") if saved.get("provider") in PROVIDERS else "youtube"
        query = saved.get("query") if isinstance(saved.get("query"), str) else DEFAULT_QUERY
        return SourceSettings(provider=provider, query=query[:QUERY_LIMIT], enabled=saved.get("enabled") is True)

    def _twitch_app(self) -> tuple[str, str]:
        saved = self.vault.get(TWITCH_ENTRY)
        saved = saved if isinstance(saved, dict) else {}
        client_id, secret = saved.get("client_id"), saved.get("client_secret")
        return (client_id if isinstance(client_id, str) else "", secret if isinstance(secret, str) else "")

    def settings_view(self) -> dict[str, Any]:
        current = self.settings()
        return {
            "query": current.query,
            "provider": current.provider,
            "enabled": current.enabled,
            "twitch_configured": all(self._twitch_app()),
            "pattern": PATTERN,
        }

    def save_settings(self, change: SettingsChange) -> dict[str, Any]:
        if change.twitch is not None:
            client_id, secret = change.twitch
            self.vault.save(TWITCH_ENTRY, {"client_id": client_id, "client_secret": secret})
        self.vault.save(SETTINGS_ENTRY, {"query": change.query, "provider": change.provider, "enabled": change.enabled})
        return self.settings_view()

    # --------------------------------------------------------------- scans
    def _search(self, provider: str, query: str, now: datetime) -> list[dict[str, Any]]:
        if provider == "youtube":
            try:
                token = self.accounts.account("youtube").access_token
            except VaultError:
                raise
            except errors.DomainError as exc:
                raise youtube_token_failure(exc) from None
            return providers.youtube(token, query, now)
        if provider == "twitch":
            client_id, secret = self._twitch_app()
            return providers.twitch(client_id, secret, query, now)
        return providers.movies(query)

    def _without_imported(self, result: dict[str, Any]) -> dict[str, Any]:
        with self.db.unit() as conn:
            imported = tables.imported(conn)
        items = result.get("items") if isinstance(result.get("items"), list) else []
        return {**result, "items": [i for i in items if not (isinstance(i, dict) and i.get("url") in imported)]}

    def scan(self, settings: SourceSettings | None = None) -> dict[str, Any]:
        """Picks for the settings (the saved ones unless given), from the cache when fresh."""
        settings = settings or self.settings()
        provider, query = checked_settings(settings.provider, settings.query)
        if not self._scan_lock.acquire(blocking=False):
            raise ScanBusy(SCAN_RUNNING)
        try:
            now = self.now()
            key = tables.scan_key(provider, query)
            with self.db.unit() as conn:
                stored = tables.stored_scan(conn, key)
            if stored is not None and self._fresh(stored[0], now):
                return {**self._without_imported(stored[1]), "cached": True}
            with self.db.unit(immediate=True) as conn:
                if not tables.charge_scan(conn, now.astimezone(UTC).date(), DAILY_SCANS):
                    raise ScanRefused(BUDGET_USED)
            ranked = rank(self._search(provider, query, now)[:CANDIDATE_LIMIT], now)
            result = self._without_imported(
                {
                    "items": ranked,
                    "checked": len(ranked),
                    "created_at": iso_utc(now),
                    "pattern": PATTERN,
                    "config": {"query": query, "provider": provider},
                }
            )
            result["items"] = result["items"][:SHORTLIST]
            with self.db.unit() as conn:
                tables.store_scan(conn, key, result["created_at"], result)
            return result
        finally:
            self._scan_lock.release()

    @staticmethod
    def _fresh(created: str, now: datetime) -> bool:
        try:
            age = now - datetime.fromisoformat(created)
        except (TypeError, ValueError):
            return False
        return timedelta(0) <= age < timedelta(hours=SCAN_HOURS)

    def overview(self) -> dict[str, Any]:
        """The settings view and the latest stored picks for the current settings."""
        current = self.settings()
        results: dict[str, Any] = {"items": []}
        with self.db.unit() as conn:
            stored = tables.stored_scan(conn, tables.scan_key(current.provider, trimmed_query(current.query)))
        if stored is not None:
            results = self._without_imported(stored[1])
        return {"settings": self.settings_view(), "results": results}

    def automatic_scan(self) -> None:
        """The discovery loop's step: a scan when enabled, at most every six hours; failures stay silent."""
        if not self.settings().enabled:
            return
        moment = self.monotonic()
        if self._last_automatic is not None and moment - self._last_automatic <= AUTOMATIC_EVERY_SECONDS:
            return
        self._last_automatic = moment
        try:
            self.scan()
        except errors.DomainError:
            pass

    # ------------------------------------------------------------- imports
    def import_source(self, url: str, request: ClipRequest) -> dict[str, str]:
        """Starts clips from the public video at url; the person confirmed they may reuse it."""
        return {"job_id": self.create_source_job(url, request).job_id}

    def create_source_job(self, url: str, request: ClipRequest, *, start: bool = True) -> SourceJob:
        """Registers a clip job for the public video at url and, unless told not to, starts it."""
        url = canonical_link(url)
        self.clip_jobs.desktop_key.refresh()
        if not media_tools.engine_ready():
            raise errors.Unavailable(media_tools.REPAIR_MESSAGE)
        if not openai_key():
            raise errors.Unavailable(CONNECT_OPENAI)
        job_id = clip_library.new_job_id()
        jobs = self.clip_jobs.jobs
        with jobs.lock, self.db.unit(immediate=True) as conn:
            # The same link asked twice is answered as imported even while its
            # first import is still running.
            if not tables.claim_import(conn, url, job_id, iso_utc(self.now())):
                raise errors.Conflict(ALREADY_IMPORTED)
            if not jobs.register_if_idle(job_id, STARTING):
                raise errors.Busy(BUSY)
        job = SourceJob(job_id, url, request)
        if start:
            threading.Thread(target=self.run_source_job, args=(job,), name=f"source-job-{job_id}", daemon=True).start()
        return job

    def run_source_job(self, job: SourceJob) -> dict[str, Any]:
        """Downloads the source and runs the clip job on it; the job's record at its end.

        The download folder goes, and a failed import's link is freed for
        another try, before the job's final state is published."""
        folder = self.paths.work / f"{job.job_id}-import"

        def tidy(done: bool) -> None:
            shutil.rmtree(folder, ignore_errors=True)
            if not done:
                with self.db.unit() as conn:
                    tables.release_import(conn, job.url, job.job_id)

        try:
            self.clip_jobs.jobs.update(job.job_id, message=DOWNLOADING, progress=2)
            video = self.downloads.download(job.url, folder)
            source = {"source": job.url, "imported_at": iso_utc(self.now()), "pattern_version": PATTERN_VERSION}
            self.clip_jobs.run(
                job.job_id, video, job.request, video.stat().st_size, manifest_fields=source, before_end=tidy
            )
        except Exception as exc:
            if not isinstance(exc, errors.DomainError):
                log.exception("source job %s failed", job.job_id)
            try:
                tidy(False)
            except Exception:
                log.exception("source job %s: tidying up failed", job.job_id)
            detail = exc.detail if isinstance(exc, errors.DomainError) else IMPORT_FAILED
            self.clip_jobs.jobs.update(job.job_id, status="error", message=detail, progress=0)
        return self.clip_jobs.jobs.snapshot(job.job_id) or {"id": job.job_id, "status": "error"}


def settle_interrupted_imports(db: Database, paths: DataPaths) -> None:
    """Forgets imports that a closed worker left unfinished (no manifest), so
    their links can be imported again, and removes their download folders."""
    with db.unit(immediate=True) as conn:
        for url, job_id in tables.import_jobs(conn):
            if not (paths.output / job_id / clip_library.MANIFEST).is_file():
                tables.release_import(conn, url, job_id)
    for folder in paths.work.glob("*-import"):
        if folder.is_dir() and clip_library.is_job_id(folder.name.removesuffix("-import")):
            shutil.rmtree(folder, ignore_errors=True)
