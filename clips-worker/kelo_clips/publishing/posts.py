"""Confirmed posts: checking one before it is queued, and reserving its place.

*Preparing* checks a post request in a fixed order and builds the record of a
posting; *reserving* inserts that record inside the caller's immediate
transaction after the duplicate and spacing checks, so those checks and the
insert are atomic for every writer of the queue.
"""

from __future__ import annotations

import secrets
import sqlite3
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from datetime import datetime
from pathlib import Path
from typing import Any

from kelo_clips.clips.library import find_clip
from kelo_clips.core import errors
from kelo_clips.core.clock import iso_utc, parse_instant
from kelo_clips.platforms.base import platform_name
from kelo_clips.publishing import schedule

PLATFORMS = ("youtube", "instagram", "facebook", "tiktok")
VISIBILITY = {"youtube": "public", "instagram": "reels", "facebook": "reels", "tiktok": "PUBLIC_TO_EVERYONE"}
TITLE_LIMIT = 100
CAPTION_LIMIT = 2200
RESERVING = ("approved", "sending", "submitted")
CONFLICT_HEADER = "X-Kelo-Conflict"

CHOOSE_PLATFORM = "Choose YouTube, Instagram, Facebook, or TikTok."
TEXT_REQUIRED = "Title and caption are required."
CONSENT_FIRST = "Check the publishing consent confirmation first."
CONNECT_FIRST = "Connect your social account first."
ACCOUNT_CHANGED = "The connected account changed. Reopen publishing and review the destinations again."
TIKTOK_NOW_ONLY = (
    "TikTok requires a fresh, explicit posting confirmation and available privacy choices; use Publish now."
)
WRONG_VISIBILITY = {
    "youtube": "New YouTube posts must be Public. Prepare a public post before confirming.",
    "instagram": "Choose Reels publishing for this destination.",
    "facebook": "Choose Reels publishing for this destination.",
    "tiktok": "Choose Public in TikTok. This client will not silently post a private copy.",
}
FUTURE_TIME = "Choose a future date and time with a timezone offset."
NOT_SENT = " No post was sent."


def new_id() -> str:
    return secrets.token_hex(10)


def platform_label(platform: str) -> str:
    """The platform's name as the platform itself spells it."""
    return platform_name(platform)


@dataclass(frozen=True)
class PostRecord:
    id: str
    job_id: str
    filename: str
    platform: str
    title: str
    caption: str
    visibility: str
    scheduled_at: str
    created_at: str
    export: ReviewedExport | None = None

    @property
    def time(self) -> datetime:
        moment = parse_instant(self.scheduled_at)
        assert moment is not None
        return moment


@dataclass(frozen=True)
class ReviewedExport:
    """The export a person reviewed for a post: paths relative to the output
    folder, the cover's time and the video's fingerprint."""

    video: str
    cover: str
    cover_ms: int
    sha256: str


@dataclass(frozen=True)
class PostRequest:
    """One post a person asks for: a clip, its platform and text, when it goes
    out, and whether the person confirmed it.

    `scheduled` posts wait for `time` (None when none readable was given);
    the others go now. `account` is the account the person reviewed, None
    when the request names none. `export` is the reviewed export to send
    instead of the clip itself, when there is one.
    """

    platform: str
    job_id: str
    filename: str
    title: str
    caption: str
    consent: bool
    scheduled: bool = False
    time: datetime | None = None
    visibility: str | None = None
    account: str | None = None
    export: ReviewedExport | None = None


@dataclass(frozen=True)
class Connection:
    """What the queue needs to know of a platform's connection."""

    connected: bool
    account: str


def prepare(
    request: PostRequest,
    *,
    output: Path,
    connection: Callable[[str], Connection],
    instagram_readiness: Callable[[], Mapping[str, Any]],
    now: datetime,
) -> PostRecord:
    """The record of a confirmed post, or the first check it fails."""
    platform = request.platform
    if platform not in PLATFORMS:
        raise errors.InvalidRequest(CHOOSE_PLATFORM)
    job_id, filename = request.job_id, request.filename
    find_clip(output, job_id, filename)
    title = request.title.strip()[:TITLE_LIMIT]
    caption = request.caption.strip()[:CAPTION_LIMIT]
    visibility = request.visibility or VISIBILITY[platform]
    if not title or not caption:
        raise errors.InvalidRequest(TEXT_REQUIRED)
    if not request.consent:
        raise errors.InvalidRequest(CONSENT_FIRST)
    current = connection(platform)
    if not current.connected:
        raise errors.InvalidRequest(CONNECT_FIRST)
    if request.account is not None and request.account != current.account:
        raise errors.Conflict(ACCOUNT_CHANGED)
    if platform == "tiktok" and request.scheduled:
        raise errors.InvalidRequest(TIKTOK_NOW_ONLY)
    if visibility != VISIBILITY[platform]:
        raise errors.InvalidRequest(WRONG_VISIBILITY[platform])
    if request.scheduled:
        moment = request.time
        if moment is None or moment <= now:
            raise errors.InvalidRequest(FUTURE_TIME)
    else:
        moment = now
    if platform == "instagram":
        readiness = instagram_readiness()
        if not readiness.get("ready"):
            setup = readiness.get("setup_message")
            message = str(readiness.get("message") or "") + (f" {setup}" if setup else "") + NOT_SENT
            raise errors.InvalidRequest(message)
    return PostRecord(
        id=new_id(),
        job_id=job_id,
        filename=filename,
        platform=platform,
        title=title,
        caption=caption,
        visibility=visibility,
        scheduled_at=iso_utc(moment),
        created_at=iso_utc(now),
        export=request.export,
    )


def duplicate_conflict(platform: str) -> errors.Conflict:
    return errors.Conflict(
        f"{platform_label(platform)}: this clip already has a queued or submitted post. Check Publishing first.",
        headers={CONFLICT_HEADER: "duplicate_post"},
    )


def spacing_conflict(platform: str, free: datetime) -> errors.Conflict:
    return errors.Conflict(
        f"{platform_label(platform)}: this account already has a nearby post. Leave 90 minutes between posts. "
        f"The next available time is {iso_utc(free)}. Choose automatic timing again or select a later time.",
        headers={CONFLICT_HEADER: "posting_time"},
    )


def reserve(conn: sqlite3.Connection, record: PostRecord, output: Path) -> None:
    """Insert the posting inside the caller's immediate transaction, unless the
    clip is gone, already has a live post on the platform, or the platform
    has another post within 90 minutes."""
    find_clip(output, record.job_id, record.filename)
    marks = ",".join("?" * len(RESERVING))
    live = conn.execute(
        f"SELECT 1 FROM postings WHERE job_id = ? AND filename = ? AND platform = ? AND status IN ({marks}) LIMIT 1",
        (record.job_id, record.filename, record.platform, *RESERVING),
    ).fetchone()
    if live is not None:
        raise duplicate_conflict(record.platform)
    free = schedule.first_free_time(record.time, schedule.occupied_times(conn, record.platform))
    if abs(free - record.time) > schedule.TOLERANCE:
        raise spacing_conflict(record.platform, free)
    conn.execute(
        "INSERT INTO postings (id, job_id, filename, platform, title, caption, visibility, scheduled_at, "
        "status, remote_json, error, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'approved', NULL, NULL, ?)",
        (
            record.id,
            record.job_id,
            record.filename,
            record.platform,
            record.title,
            record.caption,
            record.visibility,
            record.scheduled_at,
            record.created_at,
        ),
    )
