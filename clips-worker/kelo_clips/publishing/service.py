"""The publishing queue: adding to it, delivering from it, and keeping it true.

Nothing reaches a platform unless a person confirmed that exact post for
that exact connected account. A confirmed post becomes a posting that waits
for its time; delivery claims it (marking it "sending" before any byte
leaves), sends its file and stores the platform's receipt. A delivery is
never retried by itself: a failure, or a worker that stopped mid-way, leaves
the posting for a person to review, since the platform may already hold
what was sent. Only one file is sent at a time across all platforms, and
each platform gets at most one post per 90 minutes.

The *maintenance pass* (after each delivery and each tick of the publishing
loop, at most once a minute) publishes finished Instagram containers,
verifies submitted posts, removes clips whose every post is confirmed, and
finishes requested deletions.

A scheduled public YouTube post is sent ahead, as soon as it is approved:
YouTube holds it private and publishes it at its time itself, so it goes
out even when KELO is closed then. A *refresh* (at most every 30 seconds)
verifies and checks Instagram's readiness without sending anything.
"""

from __future__ import annotations

import json
import logging
import threading
from collections.abc import Callable, Mapping, Sequence
from dataclasses import replace
from datetime import datetime
from typing import Any

from kelo_clips.accounts.service import Accounts
from kelo_clips.clips.library import find_clip
from kelo_clips.core import errors
from kelo_clips.core.clock import iso_utc, monotonic, parse_instant, utc_now
from kelo_clips.core.db import Database
from kelo_clips.core.settings import DataPaths
from kelo_clips.platforms import registry, youtube
from kelo_clips.platforms.base import CheckResult, PublishingClient, Upload
from kelo_clips.platforms.instagram import InstagramClient
from kelo_clips.publishing import posts, retention, schedule, verification, views
from kelo_clips.publishing.exports import ClipsOnly, DeliveryExports, DeliveryFile
from kelo_clips.publishing.posts import Connection, PostRecord, PostRequest

# Unexpected failures are logged by their kind only: their text may carry a request address.
log = logging.getLogger("kelo.clips")

IN_FLIGHT = ("sending", "submitting", "publishing")
RESERVING = ("approved", "sending", "submitted")
MAINTENANCE_INTERVAL = 60.0
REFRESH_INTERVAL = 30.0
ERROR_LIMIT = 400
BATCH_SIZE = (1, 4)

INTERRUPTED_SUBMISSION = "Worker closed during submission. Check the platform before trying again."
DELIVERY_STOPPED = "Delivery stopped unexpectedly. Check the platform before trying again."
QUEUED_NOTE = "Queued for delivery. Files transfer one at a time; check Publishing for confirmation."
BATCH_NOTE = "All selected destinations are queued. Files transfer one at a time; check Publishing for confirmation."
CANNOT_CANCEL = "Could not cancel; the job may have started sending already."
CONFIRM_REVIEW = "Review and confirm every selected destination first."
ONE_TO_FOUR = "Choose between one and four connected destinations."
PLATFORM_ONCE = "Each platform can be selected only once."
ONE_CLIP = "A publishing review must contain one clip."
REVIEW_ACCOUNT = "Review the connected account for each destination."
CONFIRM_DELETION = "Confirm local deletion and cancellation of queued posts for this clip."
DELETED = "Local clip deleted. Queued posts cancelled. Existing social posts stay online."
DELETION_PENDING = "Close video playback; deletion will retry automatically."


def uploads_ahead(platform: str, visibility: str, moment: datetime, now: datetime) -> bool:
    """Whether a posting is sent before its time, for its platform to publish then."""
    return platform == "youtube" and visibility == "public" and moment > now + youtube.SCHEDULE_LEAD


def sends_now(platform: str, visibility: str, moment: datetime | None, now: datetime) -> bool:
    """Whether a newly approved posting's delivery starts right away."""
    if moment is None:
        return False
    return moment <= now + schedule.TOLERANCE or uploads_ahead(platform, visibility, moment, now)


def postings_in_flight(db: Database) -> bool:
    marks = ",".join("?" * len(IN_FLIGHT))
    with db.unit() as conn:
        row = conn.execute(f"SELECT 1 FROM postings WHERE status IN ({marks}) LIMIT 1", IN_FLIGHT).fetchone()
    return row is not None


def held_clips(db: Database) -> set[tuple[str, str]]:
    """Clips with a post waiting or in flight, minus those a person must review."""
    reserved: set[tuple[str, str]] = set()
    recoverable: set[tuple[str, str]] = set()
    with db.unit() as conn:
        rows = conn.execute(
            "SELECT p.job_id, p.filename, p.status, c.result_json FROM postings p "
            "LEFT JOIN publishing_checks c ON c.post_id = p.id"
        ).fetchall()
    for row in rows:
        clip = (row["job_id"], row["filename"])
        if row["status"] in RESERVING:
            reserved.add(clip)
        if row["status"] == "needs_review" or views.check_failed(views.json_object(row["result_json"])):
            recoverable.add(clip)
    return reserved - recoverable


def settle_interrupted_postings(db: Database) -> None:
    """A post still "sending" at start may have reached its platform: a person decides."""
    with db.unit(immediate=True) as conn:
        conn.execute(
            "UPDATE postings SET status = 'needs_review', error = ? WHERE status = 'sending'",
            (INTERRUPTED_SUBMISSION,),
        )


class Publishing:
    def __init__(
        self,
        db: Database,
        paths: DataPaths,
        accounts: Accounts,
        job_lock: threading.RLock,
        *,
        clients: Mapping[str, PublishingClient] | None = None,
        exports: DeliveryExports | None = None,
        drafts: retention.DraftHolds = retention.NO_DRAFTS,
        clock: Callable[[], datetime] = utc_now,
        ticks: Callable[[], float] = monotonic,
    ) -> None:
        self.db = db
        self.paths = paths
        self.accounts = accounts
        self.job_lock = job_lock
        self.clients = dict(clients) if clients is not None else registry.clients(accounts.vault)
        instagram = self.clients["instagram"]
        assert isinstance(instagram, InstagramClient)
        self.instagram = instagram
        self.exports: DeliveryExports = exports or ClipsOnly()
        self.drafts = drafts
        self.now = clock
        self.ticks = ticks
        # Serialises refreshes and maintenance passes.
        self.lock = threading.Lock()
        self._state = threading.Lock()
        self._health: dict[str, tuple[str, dict[str, Any]]] = {}
        self._last_check: float | None = None
        self._last_maintenance: float | None = None
        self._progress: dict[str, int] = {}
        accounts.on_change(self._connection_changed)

    # ------------------------------------------------------------ health
    def _connection_changed(self, platform: str) -> None:
        with self._state:
            self._health.pop(platform, None)
            self._last_check = None

    def health(self) -> dict[str, tuple[str, dict[str, Any]]]:
        """Per platform: the account text a readiness check was made for, and its result."""
        with self._state:
            return dict(self._health)

    def accounts_view(self) -> dict[str, dict[str, Any]]:
        return self.accounts.status(self.health())

    def instagram_readiness(self) -> dict[str, Any]:
        """Instagram's readiness now, kept as its publishing health."""
        result = self.instagram.readiness(self.accounts.account_or_none("instagram"))
        identity = self.accounts.identity("instagram").account
        with self._state:
            self._health["instagram"] = (identity, result)
        return result

    # ------------------------------------------------------------- views
    def queue(self) -> list[dict[str, Any]]:
        with self._state:
            progress = dict(self._progress)
        return views.queue_view(self.db, progress, self.now())

    # ------------------------------------------------------ adding posts
    def prepare(self, request: PostRequest) -> PostRecord:
        def connection(platform: str) -> Connection:
            identity = self.accounts.identity(platform)
            return Connection(identity.connected, identity.account)

        return posts.prepare(
            request,
            output=self.paths.output,
            connection=connection,
            instagram_readiness=self.instagram_readiness,
            now=self.now(),
        )

    def make_post(self, request: PostRequest) -> PostRecord:
        """Prepare and reserve one post in one go; the posting waits for its time."""
        record = self.prepare(request)
        with self.db.unit(immediate=True) as conn:
            posts.reserve(conn, record, self.paths.output)
        return record

    def publish(self, request: PostRequest) -> dict[str, Any]:
        record = self.make_post(replace(request, scheduled=False))
        self.start_delivery(record.id)
        return {"id": record.id, "status": "queued", "note": QUEUED_NOTE}

    def schedule(self, request: PostRequest) -> dict[str, Any]:
        record = self.make_post(replace(request, scheduled=True))
        if sends_now(record.platform, record.visibility, record.time, self.now()):
            self.start_delivery(record.id)
        return {"id": record.id, "status": "approved", "scheduled_at": record.scheduled_at}

    def batch(self, requests: Sequence[PostRequest]) -> dict[str, Any]:
        """One clip to several platforms: all are queued or none. The review's
        one confirmation covers every destination it lists."""
        if not all(r.consent for r in requests):
            raise errors.InvalidRequest(CONFIRM_REVIEW)
        if not BATCH_SIZE[0] <= len(requests) <= BATCH_SIZE[1]:
            raise errors.InvalidRequest(ONE_TO_FOUR)
        platforms = [r.platform for r in requests]
        if any(p not in posts.PLATFORMS for p in platforms) or len(set(platforms)) != len(platforms):
            raise errors.InvalidRequest(PLATFORM_ONCE)
        if len({(r.job_id, r.filename) for r in requests}) != 1:
            raise errors.InvalidRequest(ONE_CLIP)
        if any(r.account is None for r in requests):
            raise errors.InvalidRequest(REVIEW_ACCOUNT)
        records = [self.prepare(r) for r in requests]
        with self.db.unit(immediate=True) as conn:
            for record in records:
                posts.reserve(conn, record, self.paths.output)
        now = self.now()
        for record in records:
            if sends_now(record.platform, record.visibility, record.time, now):
                self.start_delivery(record.id)
        return {
            "posts": [{"id": r.id, "platform": r.platform, "scheduled_at": r.scheduled_at} for r in records],
            "note": BATCH_NOTE,
        }

    def cancel(self, post_id: str) -> dict[str, bool]:
        with self.db.unit(immediate=True) as conn:
            changed = conn.execute(
                "UPDATE postings SET status = 'cancelled' WHERE id = ? AND status = 'approved'", (post_id,)
            ).rowcount
        if not changed:
            raise errors.Conflict(CANNOT_CANCEL)
        return {"cancelled": True}

    # ---------------------------------------------------------- delivery
    def start_delivery(self, post_id: str) -> None:
        threading.Thread(target=self._deliver_logged, args=(post_id,), name=f"delivery-{post_id}", daemon=True).start()

    def _deliver_logged(self, post_id: str) -> None:
        try:
            self.deliver(post_id)
        except Exception as exc:
            log.error("delivery of %s failed: %s", post_id, type(exc).__name__)

    def _claim(self, post_id: str) -> dict[str, Any] | None:
        """Marks the posting "sending" when it is due (or is sent ahead),
        nothing else is being sent, and its platform's last delivery began 90
        minutes ago or more; a post that comes too soon after the last one is
        moved on instead. A post sent ahead takes its own time as its slot:
        its place was checked when it was approved."""
        now = self.now()
        with self.db.unit(immediate=True) as conn:
            row = conn.execute("SELECT * FROM postings WHERE id = ?", (post_id,)).fetchone()
            if row is None or row["status"] != "approved":
                return None
            due = parse_instant(row["scheduled_at"])
            if due is None:
                return None
            platform = row["platform"]
            ahead = uploads_ahead(platform, row["visibility"], due, now)
            if due > now + schedule.TOLERANCE and not ahead:
                return None
            if conn.execute("SELECT 1 FROM postings WHERE status = 'sending' LIMIT 1").fetchone():
                return None
            last = schedule.latest_delivery_start(conn, platform)
            if not ahead and last is not None and now - last < schedule.SPACING:
                later = [
                    t
                    for r in conn.execute(
                        "SELECT scheduled_at FROM postings WHERE platform = ? AND status = 'approved' AND id != ?",
                        (platform, post_id),
                    )
                    if (t := parse_instant(r[0])) is not None and t > now
                ]
                moved = schedule.first_free_time(last + schedule.SPACING, later)
                conn.execute("UPDATE postings SET scheduled_at = ? WHERE id = ?", (iso_utc(moved), post_id))
                return None
            conn.execute("UPDATE postings SET status = 'sending' WHERE id = ? AND status = 'approved'", (post_id,))
            conn.execute(
                "INSERT OR REPLACE INTO delivery_slots (post_id, platform, started_at) VALUES (?, ?, ?)",
                (post_id, platform, iso_utc(due if ahead else now)),
            )
            options = conn.execute("SELECT options_json FROM posting_options WHERE post_id = ?", (post_id,)).fetchone()
            return {**dict(row), "options_json": options[0] if options else None, "publish_at": due if ahead else None}

    def _delivery_file(self, posting: Mapping[str, Any]) -> DeliveryFile:
        prepared = self.exports.delivery_file(posting)
        if prepared is not None:
            return prepared
        return DeliveryFile(find_clip(self.paths.output, posting["job_id"], posting["filename"]))

    def _send(self, posting: Mapping[str, Any]) -> dict[str, Any]:
        platform = posting["platform"]
        file = self._delivery_file(posting)
        account = self.accounts.account(platform)
        title = posting["caption"] if platform == "tiktok" else posting["title"]
        upload = Upload(
            file.path,
            title,
            posting["caption"],
            posting["visibility"],
            file.cover_ms,
            publish_at=posting["publish_at"],
            tiktok=posts.settings_from_json(posting["options_json"]) if platform == "tiktok" else None,
        )
        post_id = posting["id"]

        def progress(sent: int, total: int) -> None:
            with self._state:
                self._progress[post_id] = min(100, sent * 100 // total) if total else 0

        return self.clients[platform].upload(account, upload, progress)

    def deliver(self, post_id: str) -> None:
        """Sends one posting if it can be claimed; its outcome is stored either way."""
        posting = self._claim(post_id)
        if posting is None:
            return
        try:
            receipt = self._send(posting)
        except Exception as failed:
            if not isinstance(failed, errors.DomainError):
                log.error("delivery of %s stopped: %s", post_id, type(failed).__name__)
            # The exception's own text may carry a request address; only our sentences are kept.
            text = failed.detail if isinstance(failed, errors.DomainError) else DELIVERY_STOPPED
            with self.db.unit(immediate=True) as conn:
                conn.execute(
                    "UPDATE postings SET status = 'needs_review', error = ? WHERE id = ? AND status = 'sending'",
                    (text[:ERROR_LIMIT], post_id),
                )
            return
        finally:
            with self._state:
                self._progress.pop(post_id, None)
        with self.db.unit(immediate=True) as conn:
            conn.execute(
                "UPDATE postings SET status = 'submitted', remote_json = ?, error = NULL "
                "WHERE id = ? AND status = 'sending'",
                (json.dumps(receipt), post_id),
            )
        try:
            self.maintenance()
        except Exception as exc:
            log.error("maintenance after delivery failed: %s", type(exc).__name__)

    def next_due(self) -> str | None:
        """The approved posting with the earliest time that has come, or else
        the earliest one to send ahead."""
        now = self.now()
        with self.db.unit() as conn:
            rows = conn.execute(
                "SELECT id, platform, visibility, scheduled_at FROM postings WHERE status = 'approved'"
            ).fetchall()
        due = [
            (t, r["id"])
            for r in rows
            if (t := parse_instant(r["scheduled_at"])) is not None
            and (t <= now or uploads_ahead(r["platform"], r["visibility"], t, now))
        ]
        return min(due)[1] if due else None

    def tick(self) -> None:
        """One turn of the publishing loop: deliver the earliest due post, then maintain."""
        post_id = self.next_due()
        if post_id is not None:
            self.deliver(post_id)
        self.maintenance()

    # ------------------------------------------------ checks, maintenance
    def _store_checks(self, results: Mapping[str, CheckResult]) -> None:
        now = self.now()
        with self.db.unit(immediate=True) as conn:
            verification.store_checks(conn, results, now)
            retention.retention_sweep(conn, self.paths.output, now, self.drafts)

    def _verify(self) -> None:
        results = verification.verify_pending(self.db, self.clients, self.accounts.account_or_none, self.now())
        self._store_checks(results)

    def refresh(self) -> dict[str, Any]:
        with self.lock:
            with self._state:
                recent = self._last_check is not None and self.ticks() - self._last_check < REFRESH_INTERVAL
            if recent:
                return {"platforms": self.accounts_view(), "cached": True}
            self._verify()
            self.instagram_readiness()
            with self._state:
                self._last_check = self.ticks()
            return {"platforms": self.accounts_view(), "cached": False}

    def maintenance(self) -> None:
        if not self.lock.acquire(blocking=False):
            return  # a pass is running right now
        try:
            with self._state:
                if self._last_maintenance is not None and self.ticks() - self._last_maintenance < MAINTENANCE_INTERVAL:
                    return
                self._last_maintenance = self.ticks()
            steps: list[Callable[[], None]] = [
                lambda: verification.advance_instagram(
                    self.db, self.instagram, self.accounts.account, self.now, self._store_checks
                ),
                self._verify,
                self._finish_removals,
                self.exports.clean_up,
            ]
            for step in steps:
                try:
                    step()
                except Exception as exc:
                    log.error("publishing maintenance step failed: %s", type(exc).__name__)
        finally:
            self.lock.release()

    def _finish_removals(self) -> None:
        now = self.now()
        with self.db.unit(immediate=True) as conn:
            retention.retention_sweep(conn, self.paths.output, now, self.drafts)
            retention.finish_deletions(conn, self.paths.output, now)

    # ----------------------------------------------------- clip deletion
    def delete_clip(self, job_id: str, filename: str, *, confirmed: bool) -> dict[str, Any]:
        if not confirmed:
            raise errors.InvalidRequest(CONFIRM_DELETION)
        files = retention.listed_clip(self.paths.output, job_id, filename)
        if files is None:
            raise errors.NotFound(retention.CLIP_NOT_FOUND)
        clip = (job_id, filename)
        with self.job_lock, self.db.unit(immediate=True) as conn:
            retention.request_deletion(conn, files, clip, self.now(), self.drafts)
        with self.db.unit(immediate=True) as conn:
            waiting = retention.finish_deletions(conn, self.paths.output, self.now())
        pending = clip in waiting
        return {
            "deleted": not pending,
            "pending": pending,
            "job_id": job_id,
            "filename": filename,
            "message": DELETION_PENDING if pending else DELETED,
        }
