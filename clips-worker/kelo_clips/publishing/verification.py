"""Finding out what the platforms did with submitted posts.

*Advancing Instagram* takes each Reel container through its second step:
once Instagram has processed it, the queue publishes it, claiming the
posting first so that two passes never publish one container twice.
*Verifying* reads the status of submitted posts that are not confirmed yet,
the least recently checked first. Every result is stored per posting; the
first confirmation keeps its time, which the retention sweep relies on.
Checks never change a posting's status, except an Instagram container that
failed or expired.
"""

from __future__ import annotations

import json
import sqlite3
from collections import defaultdict
from collections.abc import Callable, Mapping
from datetime import datetime
from typing import Any

from kelo_clips.core import errors
from kelo_clips.core.clock import iso_utc
from kelo_clips.core.db import Database
from kelo_clips.platforms import youtube
from kelo_clips.platforms.base import Account, CheckResult, Posting, PublishingClient
from kelo_clips.platforms.destination import MAX_CHECKS
from kelo_clips.platforms.errors import PlatformRefusal, PlatformUnreachable
from kelo_clips.platforms.instagram import InstagramClient
from kelo_clips.publishing.views import confirmed, json_object, platform_schedule

MESSAGE_LIMIT = 240
RECONNECT = "Reconnect Instagram and check again. Local clip preserved."
WAITING = "Waiting for Instagram to finish. No second upload will be created."
CONTAINER_PUBLISHED = "Instagram confirmed this container is published."
REEL_PUBLISHED = "Instagram confirmed Reel publication."
PUBLISH_NOT_CONFIRMED = (
    "Instagram publication was not confirmed. Check the account before retrying; no automatic duplicate will be sent."
)
FINISHED_STATES = ("FINISHED", "PUBLISHED")
FAILED_STATES = ("ERROR", "EXPIRED")


def _check(verified: bool, state: str, label: str, message: str) -> CheckResult:
    return {"checked_at": iso_utc(), "verified": verified, "state": state, "label": label, "message": message}


def store_checks(conn: sqlite3.Connection, results: Mapping[str, CheckResult], now: datetime) -> None:
    """Write each result inside the caller's immediate transaction, keeping the
    time a post was first confirmed across later checks."""
    for post_id, result in results.items():
        row = conn.execute("SELECT result_json FROM publishing_checks WHERE post_id = ?", (post_id,)).fetchone()
        earlier = json_object(row[0]) if row else None
        stored = dict(result)
        stored.pop("confirmed_at", None)
        if earlier and earlier.get("confirmed_at"):
            stored["confirmed_at"] = earlier["confirmed_at"]
        elif confirmed(stored):
            stored["confirmed_at"] = iso_utc(now)
        conn.execute(
            "INSERT OR REPLACE INTO publishing_checks (post_id, result_json) VALUES (?, ?)",
            (post_id, json.dumps(stored, ensure_ascii=False)),
        )


def _state_failure_message(failed: Exception) -> str:
    """The failure's own text when the request itself could not be made as
    asked (another account, no receipt, no connection); a fixed sentence when
    the platform refused or could not be reached."""
    if isinstance(failed, errors.DomainError) and not isinstance(failed, (PlatformRefusal, PlatformUnreachable)):
        return failed.detail[:MESSAGE_LIMIT]
    return RECONNECT


def advance_instagram(
    db: Database,
    client: InstagramClient,
    account: Callable[[str], Account],
    now: Callable[[], datetime],
    checks: Callable[[Mapping[str, CheckResult]], None],
) -> None:
    with db.unit() as conn:
        rows = conn.execute(
            "SELECT id, status, remote_json FROM postings WHERE platform = 'instagram' AND remote_json IS NOT NULL"
        ).fetchall()
    finished: list[str] = []
    for post_id, status, remote_json in rows:
        receipt = json_object(remote_json)
        if not receipt or not receipt.get("container_id"):
            continue
        container = str(receipt["container_id"])
        if receipt.get("status") == "published":
            finished.append(container)
            continue
        if status != "submitted":
            continue
        try:
            state = client.container_state(account("instagram"), receipt)
        except Exception as failed:
            checks(
                {post_id: _check(False, "unavailable", "Instagram status unavailable", _state_failure_message(failed))}
            )
            continue
        code = state.get("state", "")
        if code in FAILED_STATES:
            finished.append(container)
            with db.unit(immediate=True) as conn:
                conn.execute(
                    "UPDATE postings SET status = 'needs_review', error = ? WHERE id = ? AND status = 'submitted'",
                    (state.get("message", ""), post_id),
                )
        elif code not in FINISHED_STATES:
            checks({post_id: _check(True, "processing", "Instagram processing", WAITING)})
        elif code == "PUBLISHED":
            finished.append(container)
            checks({post_id: _check(True, "published", "Published · Confirmed", CONTAINER_PUBLISHED)})
        else:
            finished.append(container)
            _publish_container(db, client, account, post_id, remote_json, receipt, checks)
    client.staging.collect(finished)


def _publish_container(
    db: Database,
    client: InstagramClient,
    account: Callable[[str], Account],
    post_id: str,
    remote_json: str,
    receipt: dict[str, Any],
    checks: Callable[[Mapping[str, CheckResult]], None],
) -> None:
    with db.unit(immediate=True) as conn:
        claimed = conn.execute(
            "UPDATE postings SET status = 'sending' WHERE id = ? AND status = 'submitted' AND remote_json = ?",
            (post_id, remote_json),
        ).rowcount
    if not claimed:
        return  # another pass claimed it
    try:
        published = client.publish(account("instagram"), receipt)
    except Exception:
        with db.unit(immediate=True) as conn:
            conn.execute(
                "UPDATE postings SET status = 'needs_review', error = ? WHERE id = ? AND status = 'sending'",
                (PUBLISH_NOT_CONFIRMED, post_id),
            )
        return
    with db.unit(immediate=True) as conn:
        conn.execute(
            "UPDATE postings SET status = 'submitted', remote_json = ?, error = NULL "
            "WHERE id = ? AND status = 'sending'",
            (json.dumps(published), post_id),
        )
    checks({post_id: _check(True, "published", "Published · Confirmed", REEL_PUBLISHED)})


def pending_postings(db: Database) -> list[sqlite3.Row]:
    """Submitted postings whose check is not confirmed, the least recently checked first."""
    with db.unit() as conn:
        rows = conn.execute(
            "SELECT p.id, p.platform, p.visibility, p.remote_json, c.result_json FROM postings p "
            "LEFT JOIN publishing_checks c ON c.post_id = p.id WHERE p.status = 'submitted'"
        ).fetchall()
    waiting = [(row, json_object(row["result_json"])) for row in rows]
    waiting = [(row, check) for row, check in waiting if not confirmed(check)]
    waiting.sort(key=lambda item: (item[1] is not None, str((item[1] or {}).get("checked_at") or "")))
    return [row for row, _check in waiting]


def verify_pending(
    db: Database,
    clients: Mapping[str, PublishingClient],
    account_or_none: Callable[[str], Account | None],
    now: datetime,
) -> dict[str, CheckResult]:
    """Checks of the pending postings: up to 50 on YouTube and 25 elsewhere.
    A post its platform publishes later is not checked before its time: until
    then it is private on purpose."""
    pending = [r for r in pending_postings(db) if platform_schedule(json_object(r["remote_json"]) or {}, now) is None]
    chosen = [r for r in pending if r["platform"] == "youtube"][: youtube.MAX_CHECKS]
    chosen += [r for r in pending if r["platform"] != "youtube" and r["platform"] in clients][:MAX_CHECKS]
    by_platform: dict[str, list[Posting]] = defaultdict(list)
    for row in chosen:
        receipt = json_object(row["remote_json"]) or {}
        by_platform[row["platform"]].append(Posting(row["id"], receipt, row["visibility"]))
    results: dict[str, CheckResult] = {}
    for platform, postings in by_platform.items():
        results.update(clients[platform].verify(account_or_none(platform), postings))
    return results
