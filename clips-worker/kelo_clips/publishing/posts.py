"""Confirmed posts: checking one before it is queued, and reserving its place.

*Preparing* checks a post request in a fixed order and builds the record of a
posting; *reserving* inserts that record inside the caller's immediate
transaction after the duplicate and spacing checks, so those checks and the
insert are atomic for every writer of the queue.
"""

from __future__ import annotations

import json
import secrets
import sqlite3
from collections.abc import Callable, Mapping
from dataclasses import asdict, dataclass, fields
from datetime import datetime, timedelta
from pathlib import Path
from typing import Any

from kelo_clips.clips.library import find_clip
from kelo_clips.core import errors
from kelo_clips.core.clock import iso_utc, parse_instant
from kelo_clips.platforms import facebook, tiktok, youtube
from kelo_clips.platforms.base import TikTokSettings, platform_name
from kelo_clips.publishing import schedule

PLATFORMS = ("youtube", "instagram", "facebook", "tiktok")
# The privacy each platform lets a person choose, in the platform's own words.
# Facebook and Instagram publish every Reel publicly: "reels" is their one value.
VISIBILITIES: dict[str, tuple[str, ...]] = {
    "youtube": youtube.VISIBILITIES,
    "instagram": ("reels",),
    "facebook": ("reels",),
    "tiktok": tiktok.PRIVACY_LEVELS,
}
# What a new post proposes before the person chooses; TikTok proposes nothing,
# since its privacy is always the person's explicit choice.
VISIBILITY = {"youtube": "public", "instagram": "reels", "facebook": "reels", "tiktok": ""}
TITLE_LIMIT = 100
CAPTION_LIMIT = 2200
DAY = timedelta(hours=24)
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
    "youtube": "Choose Public, Unlisted or Private for this YouTube post.",
    "instagram": "Choose Reels publishing for this destination.",
    "facebook": "Choose Reels publishing for this destination.",
    "tiktok": "Choose who can see this TikTok post.",
}
FACEBOOK_DAILY = (
    "Facebook allows 30 Reels a day per Page through its API, and this Page has reached them. Choose a later time."
)
FUTURE_TIME = "Choose a future date and time with a timezone offset."
NOT_SENT = " No post was sent."


def new_id() -> str:
    return secrets.token_hex(10)


def platform_label(platform: str) -> str:
    """The platform's name as the platform itself spells it."""
    return platform_name(platform)


def cut_utf16(text: str, limit: int) -> str:
    """The longest start of `text` that is at most `limit` UTF-16 code units."""
    if tiktok.utf16_length(text) <= limit:
        return text
    kept, used = [], 0
    for char in text:
        used += 2 if ord(char) > 0xFFFF else 1
        if used > limit:
            break
        kept.append(char)
    return "".join(kept)


def cut_utf8(text: str, limit: int) -> str:
    """The longest start of `text` that is at most `limit` bytes of UTF-8."""
    return text.encode("utf-8")[:limit].decode("utf-8", "ignore")


def post_texts(platform: str, title: str, caption: str) -> tuple[str, str]:
    """A post's title and caption within what its platform accepts: TikTok counts
    its caption in UTF-16 units, YouTube its description in bytes and refuses
    angle brackets in a title."""
    title, caption = title.strip(), caption.strip()
    if platform == "youtube":
        description = cut_utf8(caption[:CAPTION_LIMIT], youtube.DESCRIPTION_LIMIT)
        return youtube.clean_title(title).strip()[: youtube.TITLE_LIMIT], description
    if platform == "tiktok":
        return title[:TITLE_LIMIT], cut_utf16(caption, tiktok.CAPTION_LIMIT)
    return title[:TITLE_LIMIT], caption[:CAPTION_LIMIT]


def settings_json(settings: TikTokSettings | None) -> str | None:
    return None if settings is None else json.dumps(asdict(settings))


def settings_from_json(text: str | None) -> TikTokSettings | None:
    """The stored TikTok settings of a posting; None when it has none."""
    try:
        value = json.loads(text) if text else None
    except ValueError:
        return None
    if not isinstance(value, dict):
        return None
    names = {f.name for f in fields(TikTokSettings)}
    return TikTokSettings(**{k: v is True for k, v in value.items() if k in names})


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
    tiktok: TikTokSettings | None = None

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
    instead of the clip itself, when there is one. `visibility` is the
    privacy the person chose, in the platform's own words (None: the
    platform's proposal); `tiktok` the rest of a TikTok post's settings.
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
    tiktok: TikTokSettings | None = None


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
    title, caption = post_texts(platform, request.title, request.caption)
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
    if visibility not in VISIBILITIES[platform]:
        raise errors.InvalidRequest(WRONG_VISIBILITY[platform])
    # TikTok asks the person to confirm its music terms for every post; only a
    # review that showed them can say so.
    if platform == "tiktok" and (request.tiktok is None or not request.tiktok.music_confirmed):
        raise errors.InvalidRequest(tiktok.NO_MUSIC_CONSENT)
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
        tiktok=request.tiktok if platform == "tiktok" else None,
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


def reels_around(conn: sqlite3.Connection, moment: datetime) -> int:
    """Facebook postings whose time lies in the 24 hours before `moment`."""
    times = schedule.occupied_times(conn, "facebook")
    return sum(1 for t in times if moment - DAY < t <= moment)


def reserve(conn: sqlite3.Connection, record: PostRecord, output: Path) -> None:
    """Insert the posting inside the caller's immediate transaction, unless the
    clip is gone, already has a live post on the platform, the platform has
    another post within 90 minutes, or a Facebook Page has had its day's Reels."""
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
    if record.platform == "facebook" and reels_around(conn, record.time) >= facebook.DAILY_REELS:
        raise errors.Conflict(FACEBOOK_DAILY, headers={CONFLICT_HEADER: "daily_limit"})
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
    options = settings_json(record.tiktok)
    if options is not None:
        conn.execute("INSERT INTO posting_options (post_id, options_json) VALUES (?, ?)", (record.id, options))
