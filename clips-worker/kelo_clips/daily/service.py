"""Daily clips: once a day one new source is suggested; only the user's
approval turns it into a bounded batch of clips queued for every connected
account.

    view()                     the plan, the recent batches and the connected accounts
    save_plan(body)            the saved plan
    tick(forced=False)         the discovery loop's step; `find` forces it
    approve(day, approval)     the approved batch, processed on a thread of its own
    skip(day)                  the skipped batch

Nothing is downloaded, paid for or posted before an approval. The daily lock
is only ever tried, so the background tick and an approval never wait for
each other; the active flag is set while an approved batch is processed.
"""

from __future__ import annotations

import logging
import secrets
import threading
import time
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from datetime import datetime, timedelta
from pathlib import Path
from typing import Any

from kelo_clips.clips import library as clip_library
from kelo_clips.clips.service import JobForm, clip_request
from kelo_clips.core import errors
from kelo_clips.core.clock import iso_utc, utc_now
from kelo_clips.core.db import Database
from kelo_clips.daily import plan as daily_plan
from kelo_clips.daily import tables
from kelo_clips.daily.packages import BatchPackages
from kelo_clips.daily.plan import Plan
from kelo_clips.discovery.service import Discovery, SourceJob, SourceSettings
from kelo_clips.publishing.schedule import first_free_time, occupied_times
from kelo_clips.vault.store import Vault

log = logging.getLogger("kelo.clips")

RECENT = 14
SEARCH_TEXT_LIMIT = 220
FAILURE_TEXT_LIMIT = 260
CLIP_SECONDS = (20, 60)
FIRST_POST_AFTER = timedelta(minutes=5)

OPEN = ("pending", "generating", "preparing", "finding")
INTERRUPTED = ("finding", "generating", "preparing")

CLOSED_DURING_BATCH = (
    "KELO closed during this batch. Check Library and Publishing before starting another; "
    "nothing is retried automatically."
)
ENABLE_FIRST = "Save and enable your daily plan first."
FINDING = "Finding one source for your approval…"
NO_NEW_SOURCE = "No new source matched. Change the topic or try tomorrow."
REVIEW_SOURCE = "Review this source. No download, paid AI call or post starts until you approve."
SEARCH_UNAVAILABLE = "Source search unavailable. Check your connection and topic."
CONFIRM_BATCH = "Confirm reuse permission and authorize this batch for the listed connected accounts."
BUSY = "Daily work is busy. Try again shortly."
SUGGESTION_CHANGED = "This suggestion changed or was already approved. Refresh first."
ACCOUNTS_CHANGED = "Your connected accounts changed. Review them again."
NO_TIKTOK = (
    "TikTok needs a fresh individual post review. Use Library publishing for this account; "
    "daily unattended posting is unavailable."
)
NO_USABLE_CLIPS = "No usable clips found. Nothing was queued."
ACCOUNTS_CHANGED_BEFORE = "Connected accounts changed. Review the clips in Library; nothing was queued."
BATCH_OPEN = "Another publishing batch is open. Review these clips in Library."
PREPARING = "Editing separate posts, covers and descriptions for each destination."
PREPARATION_FAILED = "Preparation failed. Nothing was queued."
ACCOUNTS_CHANGED_AFTER = "Connected accounts changed. Nothing was queued; review Library."
PLAN_DISABLED = "Daily posting was disabled. Your clips remain in Library; nothing was queued."
PAUSED = "Daily batch was paused. Review Library."
NOT_FINISHED = "Daily preparation could not finish. Review Library and Publishing before retrying."
ONLY_PENDING = "Only a pending source can be skipped."
SKIPPED = "Skipped. The next source will be found on a later day."


class Stopped(Exception):
    """Processing ends here with a sentence for the user."""


def _clipped(text: str, limit: int) -> str:
    return text[:limit]


@dataclass(frozen=True)
class Approval:
    """A person's approval of the day's suggestion: the rights to its source and
    the publishing consent, for the suggestion (`revision`) and the connected
    accounts they saw."""

    authorized: bool
    publish: bool
    revision: str | None
    accounts: dict[str, str] | None

    @classmethod
    def of(cls, body: Any) -> Approval:
        fields = body if isinstance(body, Mapping) else {}
        revision, accounts = fields.get("revision"), fields.get("accounts")
        seen = isinstance(accounts, dict) and all(isinstance(v, str) for v in accounts.values())
        return cls(
            authorized=fields.get("authorized") is True,
            publish=fields.get("publish") is True,
            revision=revision if isinstance(revision, str) else None,
            accounts=accounts if seen else None,
        )


class Daily:
    def __init__(
        self,
        db: Database,
        vault: Vault,
        output: Path,
        discovery: Discovery,
        accounts_view: Callable[[], Mapping[str, Mapping[str, Any]]],
        packages: BatchPackages,
        *,
        now: Callable[[], datetime] = utc_now,
    ) -> None:
        self.db = db
        self.vault = vault
        self.output = output
        self.discovery = discovery
        self.accounts_view = accounts_view
        self.packages = packages
        self.now = now
        self._lock = threading.Lock()
        self._active = threading.Event()

    @property
    def active(self) -> bool:
        """Whether an approved batch is being processed."""
        return self._active.is_set()

    # ---------------------------------------------------------------- plan
    def plan(self) -> Plan:
        return daily_plan.stored(self.vault.get(daily_plan.ENTRY))

    def save_plan(self, change: daily_plan.PlanChange) -> dict[str, Any]:
        plan = daily_plan.changed(self.plan(), change)
        self.vault.save(daily_plan.ENTRY, plan.view())
        return plan.view()

    def connected(self) -> dict[str, str]:
        """Every connected platform and its account text."""
        return {
            platform: str(item.get("account") or "")
            for platform, item in self.accounts_view().items()
            if item.get("connected") is True
        }

    def view(self) -> dict[str, Any]:
        with self.db.unit() as conn:
            batches = tables.recent(conn, RECENT)
        return {"settings": self.plan().view(), "batches": batches, "accounts": self.connected()}

    def _save(self, batch: dict[str, Any]) -> None:
        with self.db.unit(immediate=True) as conn:
            tables.save(conn, batch)

    def _stored(self, day: str) -> dict[str, Any] | None:
        with self.db.unit() as conn:
            return tables.batch(conn, day)

    # ---------------------------------------------------------------- tick
    def find(self) -> dict[str, Any]:
        if not self.plan().enabled:
            raise errors.InvalidRequest(ENABLE_FIRST)
        self.tick(forced=True)
        return self.view()

    def tick(self, *, forced: bool = False) -> None:
        """Suggests the day's source once the plan's local time has come."""
        plan = self.plan()
        if not plan.enabled or not self._lock.acquire(blocking=False):
            return
        try:
            local = self.now().astimezone(plan.zone)
            if not forced and local.strftime("%H:%M") < plan.at:
                return
            day = local.date().isoformat()
            with self.db.unit() as conn:
                today = tables.batch(conn, day)
                if today is not None and not (forced and today.get("status") == "error"):
                    return
                if tables.any_in(conn, OPEN):
                    return
            batch: dict[str, Any] = {
                "day": day,
                "status": "finding",
                "message": FINDING,
                "revision": secrets.token_hex(16),
                "settings": plan.view(),
            }
            self._save(batch)
            self._save(self._suggest(batch, plan))
        finally:
            self._lock.release()

    def _suggest(self, batch: dict[str, Any], plan: Plan) -> dict[str, Any]:
        try:
            result = self.discovery.scan(SourceSettings(provider=plan.provider, query=plan.query))
            with self.db.unit() as conn:
                suggested = {b["source"].get("url") for b in tables.recent(conn) if isinstance(b.get("source"), dict)}
            items = result.get("items") if isinstance(result.get("items"), list) else []
            fresh = [i for i in items if isinstance(i, dict) and isinstance(i.get("url"), str)]
            pick = next((i for i in fresh if i["url"] not in suggested), None)
        except errors.DomainError as exc:
            return {**batch, "status": "error", "message": _clipped(exc.detail, SEARCH_TEXT_LIMIT)}
        except Exception as exc:
            log.error("daily source search failed: %s", type(exc).__name__)
            return {**batch, "status": "error", "message": SEARCH_UNAVAILABLE}
        if pick is None:
            return {**batch, "status": "error", "message": NO_NEW_SOURCE}
        return {**batch, "status": "pending", "source": pick, "message": REVIEW_SOURCE}

    # ------------------------------------------------------------ approval
    def approve(self, day: str, approval: Approval) -> dict[str, Any]:
        if not approval.authorized or not approval.publish:
            raise errors.InvalidRequest(CONFIRM_BATCH)
        if not self._lock.acquire(blocking=False):
            raise errors.Conflict(BUSY)
        try:
            batch = self._stored(day)
            if batch is None or batch.get("status") != "pending" or batch.get("revision") != approval.revision:
                raise errors.Conflict(SUGGESTION_CHANGED)
            accounts = self.connected()
            if not accounts or accounts != approval.accounts:
                raise errors.Conflict(ACCOUNTS_CHANGED)
            if "tiktok" in accounts:
                raise errors.InvalidRequest(NO_TIKTOK)
            count = daily_plan.stored(batch.get("settings")).count
            source = batch.get("source") if isinstance(batch.get("source"), dict) else {}
            minimum, maximum = CLIP_SECONDS
            job = self.discovery.create_source_job(
                str(source.get("url") or ""),
                clip_request(JobForm(count=count, min_seconds=minimum, max_seconds=maximum)),
                start=False,
            )
            batch = {
                **batch,
                "status": "generating",
                "job_id": job.job_id,
                "message": f"Source approved. Creating up to {count} clips per connected account.",
                "accounts": accounts,
                "approved_at": iso_utc(self.now()),
            }
            self._save(batch)
            self._active.set()
            try:
                threading.Thread(target=self._process, args=(batch, job), name=f"daily-{day}", daemon=True).start()
            except BaseException:
                self._active.clear()
                raise
            return batch
        finally:
            self._lock.release()

    def skip(self, day: str) -> dict[str, Any]:
        if not self._lock.acquire(blocking=False):
            raise errors.Conflict(BUSY)
        try:
            batch = self._stored(day)
            if batch is None or batch.get("status") != "pending":
                raise errors.Conflict(ONLY_PENDING)
            batch = {**batch, "status": "skipped", "message": SKIPPED}
            self._save(batch)
            return batch
        finally:
            self._lock.release()

    # ---------------------------------------------------------- processing
    def _process(self, batch: dict[str, Any], job: SourceJob) -> None:
        try:
            try:
                batch = self._queue(batch, job)
            except Stopped as stop:
                batch = {**batch, "status": "review", "message": str(stop)}
            except errors.DomainError as exc:
                batch = {**batch, "status": "review", "message": _clipped(exc.detail, FAILURE_TEXT_LIMIT)}
            except Exception as exc:
                log.error("daily batch %s failed: %s", batch.get("day"), type(exc).__name__)
                batch = {**batch, "status": "review", "message": NOT_FINISHED}
            try:
                self._save(batch)
            except Exception as exc:
                log.error("daily batch %s could not be saved: %s", batch.get("day"), type(exc).__name__)
        finally:
            self._active.clear()

    def _clips(self, job_id: str, count: int) -> list[dict[str, str]]:
        manifest = clip_library.read_manifest(self.output / job_id / clip_library.MANIFEST) or {}
        entries = manifest.get("clips") if isinstance(manifest.get("clips"), list) else []
        usable = [
            {"job_id": job_id, "filename": entry["file"]}
            for entry in entries
            if isinstance(entry, dict)
            and isinstance(entry.get("file"), str)
            and clip_library.is_clip_file(entry["file"])
            and "delete_requested_at" not in entry
        ]
        return usable[:count]

    def _queue(self, batch: dict[str, Any], job: SourceJob) -> dict[str, Any]:
        """Runs an approved batch to its queued posts; Stopped or a refusal ends it early."""
        settings = daily_plan.stored(batch.get("settings"))
        record = self.discovery.run_source_job(job)
        if record.get("status") != "done":
            raise Stopped(str(record.get("message") or NOT_FINISHED))
        clips = self._clips(job.job_id, settings.count)
        if not clips:
            raise Stopped(NO_USABLE_CLIPS)
        if self.connected() != batch["accounts"]:
            raise Stopped(ACCOUNTS_CHANGED_BEFORE)
        packages = self.packages
        if not packages.batch_flag.try_set():
            raise Stopped(BATCH_OPEN)
        try:
            batch = {**batch, "status": "preparing", "package_id": secrets.token_hex(10), "message": PREPARING}
            self._save(batch)
        except BaseException:
            packages.batch_flag.clear()
            raise
        # Building the batch clears the flag again, however it ends.
        built = packages.build_batch(batch["package_id"], clips, settings.timezone)
        if built.get("status") != "ready":
            raise Stopped(str(built.get("message") or PREPARATION_FAILED))

        if self.connected() != batch["accounts"]:
            raise Stopped(ACCOUNTS_CHANGED_AFTER)
        if not self.plan().enabled:
            raise Stopped(PLAN_DISABLED)
        stored = self._stored(batch["day"])
        if stored is None or stored.get("status") != "preparing":
            raise Stopped(PAUSED)

        children = self._retimed(packages, batch["package_id"])
        packages.submit_many([child["id"] for child in children], True)
        packages.mark_queued(batch["package_id"])
        posts = [
            {**post, "package_id": child["id"], "clip_title": child.get("filename", "")}
            for child in children
            for post in child.get("posts", [])
        ]
        return {
            **batch,
            "status": "queued",
            "actual_clips": len(clips),
            "posts": posts,
            "message": (
                f"{len(clips)} of {settings.count} requested clips queued to each of {len(batch['accounts'])} "
                "accounts. Existing queue and 90-minute spacing may carry posts into later days."
            ),
        }

    def _retimed(self, packages: BatchPackages, key: str) -> list[dict[str, Any]]:
        """The batch's children with every post moved to the first free time from
        now + 5 minutes, 90 minutes apart per platform, and a fresh review time."""
        children = packages.children(key)
        start = self.now() + FIRST_POST_AFTER
        occupied: dict[str, list[datetime]] = {}
        with self.db.unit() as conn:
            for child in children:
                for post in child.get("posts", []):
                    platform = post["platform"]
                    if platform not in occupied:
                        occupied[platform] = occupied_times(conn, platform)
                    moment = first_free_time(start, occupied[platform])
                    post["scheduled_at"] = iso_utc(moment)
                    occupied[platform].append(moment)
        for child in children:
            child["created"] = time.time()
            packages.save(child)
        return children


def settle_interrupted(db: Database) -> None:
    """Batches that a closed worker left finding, generating or preparing go to review."""
    with db.unit(immediate=True) as conn:
        for batch in tables.recent(conn):
            if batch.get("status") in INTERRUPTED:
                tables.save(conn, {**batch, "status": "review", "message": CLOSED_DURING_BATCH})
