"""Publishing packages: one clip prepared for every connected platform, reviewed once.

Building a package writes copy and a proposed time for each connected
platform, asks a model for a restrained edit (a short hook, a little dead
air trimmed, the best of three cover frames), renders a separate export
with its cover, and fingerprints it. Each post lists the privacy its platform
lets the person choose (for TikTok, what TikTok offers this creator, with no
choice made in advance) and the notes the person should read first.
Submitting a reviewed package with the person's choices queues one posting
per platform, each tied to its export, so delivery later sends exactly what
the person saw and chose. A batch builds up to twenty packages and
spreads their times. One preparation runs at a time: the preparation lock
is held while a package is built, and the batch flag while a batch is.
"""

from __future__ import annotations

import logging
import math
import threading
import time
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field, replace
from datetime import datetime, timedelta
from pathlib import Path
from typing import Any
from zoneinfo import ZoneInfo

from kelo_clips.accounts.service import Accounts
from kelo_clips.clips.clip_texts import clip_entry
from kelo_clips.clips.library import find_clip
from kelo_clips.core import errors
from kelo_clips.core.clock import iso_utc, parse_instant, utc_now
from kelo_clips.core.db import Database
from kelo_clips.core.settings import DataPaths
from kelo_clips.drafts.store import supersede_for_clip
from kelo_clips.media import render as media
from kelo_clips.platforms import facebook, instagram, tiktok, youtube
from kelo_clips.platforms.base import TikTokSettings
from kelo_clips.post_copy import creative
from kelo_clips.post_copy.service import PostCopy
from kelo_clips.publishing import posts, schedule
from kelo_clips.publishing.posts import PostRequest, ReviewedExport
from kelo_clips.publishing.service import Publishing, sends_now
from kelo_clips.review import store
from kelo_clips.review.exports import export_files

log = logging.getLogger("kelo.clips")

REVIEW_SECONDS = 1800
BATCH_SIZE = (1, 20)
MESSAGE_LIMIT = 240
TRIM_LIMIT = 1.2
MIN_LENGTH = 4.0
LENGTH_LIMIT = 180.0
# The shortest and longest Reel each platform takes, in seconds.
REEL_LENGTHS = {
    "facebook": (float(facebook.MIN_SECONDS), float(facebook.MAX_SECONDS)),
    "instagram": (float(instagram.MIN_SECONDS), float(instagram.MAX_SECONDS)),
}
HOOK_LIMIT = 55
CREDIT_LIMIT = 400
CAPTION_LIMIT = 2200
EDIT_NAME = "kelo_platform_edit"
# YouTube's daily upload quota starts again at midnight Pacific Time.
YOUTUBE_DAILY_UPLOADS = youtube.DAILY_UPLOADS
# The review warns from this many uploads before the day's last one.
YOUTUBE_WARNING = 5
YOUTUBE_DAY = ZoneInfo("America/Los_Angeles")
YOUTUBE_LABELS = {"public": "Public", "unlisted": "Unlisted", "private": "Private"}
REELS = "reels"

PREPARING = "Preparing your posts…"
PREPARING_ALL = "Preparing every connected channel…"
PREPARING_BATCH = "Preparing your batch…"
PREPARING_SELECTED = "Preparing your selected clips…"
READY = "Every connected channel is ready."
BUSY = "Another post is being prepared. Let it finish first."
BATCH_BUSY = "Another preparation is running. Let it finish first."
NO_ACCOUNT = "Connect a publishing account first."
FINISH_SETUP = "Finish account setup."
BAD_PLAN = "Incomplete edit plan. Retry preparation."
NO_TIKTOK_PRIVACY = "TikTok did not offer any privacy choice for this account. Reconnect TikTok and try again."
ONLY_ME = (
    "TikTok offers only “Only me” for this account because your TikTok app has not passed TikTok's audit yet. "
    "Until it does, TikTok keeps every post from the app private, and your TikTok account itself must be set to "
    "private when you post. To post publicly, submit the app for TikTok's audit in TikTok for Developers. "
    "A post made now can be shown to everyone later: set your account to public in TikTok, then change the "
    "post's privacy to Everyone."
)
REELS_PUBLIC = "{platform} Reels are public: everyone can see them."
YOUTUBE_QUOTA = (
    "This is YouTube upload {count} of today. A Google Cloud project may upload about {limit} videos a day "
    "unless Google raised its quota; after that YouTube refuses uploads until midnight Pacific Time."
)
TOO_SHORT = "This destination does not allow a long enough video."
CLIP_CHANGED_WHILE = "The clip changed. Reopen publishing to prepare its current version."
CREDIT_TOO_LONG = ": source credit cannot fit this post. Use your own source or a shorter credit."
SELECT_CLIPS = "Select one to twenty clips."
TIKTOK_ONE_CLIP = (
    "TikTok currently requires one clip per fresh posting review. Select one clip while TikTok is connected."
)
CLIP_ONCE = "A clip can only appear once."
NOT_FOUND = "Publishing review not found."
BATCH_NOT_READY = "This batch is not ready. Nothing was queued."
CHOOSE_KEYS = "Choose one to twenty prepared clips."
CONFIRM_FIRST = "Confirm this publishing review first."
NOT_READY = "This review is not ready or has already been submitted."
EXPIRED = "This review expired. Reopen publishing to refresh the times."
CLIP_CHANGED = "The clip changed. Prepare it again."
CHANNELS_CHANGED = "Your connected channels changed. Reopen the publishing review."
CHOOSE_TIKTOK_PRIVACY = "Choose who can see this TikTok post."
TIKTOK_NOT_OFFERED = "TikTok does not offer this privacy for this account. Choose one of the listed options."
CONFIRM_MUSIC = "Agree to TikTok's Music Usage Confirmation first."
EXPORT_CHANGED = "A prepared export changed. Reopen publishing."
ALREADY_SUBMITTED = "A review was already submitted. Check Publishing."
QUEUED_NOTE = "Your separate posts are queued for every connected channel."

EDIT_SCHEMA: dict[str, Any] = {
    "type": "object",
    "properties": {
        "hook": {"type": "string"},
        "cover_index": {"type": "integer"},
        "trim_head": {"type": "number"},
        "trim_tail": {"type": "number"},
    },
    "required": ["hook", "cover_index", "trim_head", "trim_tail"],
    "additionalProperties": False,
}
EDIT_INSTRUCTIONS = (
    "You edit one short vertical clip for one destination. Choose the strongest readable cover frame among "
    "the three supplied frames and a restrained edit for this destination. `cover_index` is 0, 1 or 2 and "
    "matches the frames in order. `trim_head` and `trim_tail` are 0 to 1.2 seconds and only cut obvious dead "
    "air, never the setup or the payoff. `hook` is a short text overlay of at most seven words or 55 "
    "characters, specific to this clip. No bait, generic questions, invented claims or fake trend labels. "
    "When `existing_meme` is true the clip already carries its text: give an empty hook, never a second overlay."
)


def label(platform: str) -> str:
    return posts.platform_label(platform)


@dataclass(frozen=True)
class PlatformChoice:
    """What a person chose for one platform: its privacy in the platform's own
    words and, for TikTok, the post's other settings."""

    privacy: str
    tiktok: TikTokSettings | None = None


@dataclass(frozen=True)
class Submission:
    """A person's answer to a review: the publishing consent and their choice
    per platform. A platform without a choice keeps the proposed privacy,
    except TikTok, whose privacy is always chosen."""

    consent: bool
    choices: Mapping[str, PlatformChoice] = field(default_factory=dict)


def chosen_privacy(post: Mapping[str, Any], choice: PlatformChoice | None) -> tuple[str, TikTokSettings | None]:
    """The privacy and TikTok settings a reviewed post goes out with, or the
    refusal. TikTok's privacy must be one TikTok offered this creator; an
    interaction the creator turned off in TikTok stays off; branded content
    cannot be private."""
    platform = post.get("platform")
    if platform != "tiktok":
        privacy = choice.privacy if choice is not None else str(post.get("visibility") or "")
        if privacy not in posts.VISIBILITIES.get(str(platform), ()):
            raise errors.InvalidRequest(posts.WRONG_VISIBILITY.get(str(platform), CHOOSE_KEYS))
        return privacy, None
    if choice is None or not choice.privacy:
        raise errors.InvalidRequest(CHOOSE_TIKTOK_PRIVACY)
    offered = [o.get("value") for o in post.get("privacy_options") or [] if isinstance(o, dict)]
    if choice.privacy not in offered:
        raise errors.InvalidRequest(TIKTOK_NOT_OFFERED)
    settings = choice.tiktok or TikTokSettings()
    if not settings.music_confirmed:
        raise errors.InvalidRequest(CONFIRM_MUSIC)
    if settings.branded_content and choice.privacy == tiktok.PRIVATE_LEVEL:
        raise errors.InvalidRequest(tiktok.BRANDED_PRIVATE)
    known = post.get("tiktok") if isinstance(post.get("tiktok"), dict) else {}
    interactions = known.get("interactions") if isinstance(known.get("interactions"), dict) else {}

    def off(name: str) -> bool:
        entry = interactions.get(name)
        return isinstance(entry, dict) and entry.get("disabled") is True

    settings = replace(
        settings,
        allow_comment=settings.allow_comment and not off("comment"),
        allow_duet=settings.allow_duet and not off("duet"),
        allow_stitch=settings.allow_stitch and not off("stitch"),
    )
    return choice.privacy, settings


class PackageFailure(errors.InvalidRequest):
    """A preparation that cannot go on; the text is shown as it is."""


class RenderIncomplete(Exception):
    """An export was rendered without its cover image."""


class BatchFlag:
    """Set while a batch is being prepared, by publishing or by daily clips."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._set = False

    def try_set(self) -> bool:
        with self._lock:
            if self._set:
                return False
            self._set = True
            return True

    def clear(self) -> None:
        with self._lock:
            self._set = False

    def is_set(self) -> bool:
        with self._lock:
            return self._set


def _finite(value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise PackageFailure(BAD_PLAN)
    return float(value)


def failure_text(exc: BaseException) -> str:
    if isinstance(exc, errors.DomainError):
        return exc.detail[:MESSAGE_LIMIT]
    return creative.friendly_error(exc)


def public_state(state: Mapping[str, Any]) -> dict[str, Any]:
    return {k: v for k, v in state.items() if k != "source_hash"}


class Packages:
    def __init__(
        self,
        db: Database,
        paths: DataPaths,
        accounts: Accounts,
        publishing: Publishing,
        post_copy: PostCopy,
        *,
        clock: Callable[[], datetime] = utc_now,
        wall: Callable[[], float] = time.time,
        creator_options: Callable[[Any], Mapping[str, Any]] = tiktok.creator_options,
    ) -> None:
        self.db = db
        self.paths = paths
        self.output = paths.output
        self.accounts = accounts
        self.publishing = publishing
        self.post_copy = post_copy
        self.now = clock
        self.wall = wall
        self.creator_options = creator_options
        # Held while one package is built.
        self.lock = threading.Lock()
        self.batch_flag = BatchFlag()

    def busy(self) -> bool:
        return self.lock.locked() or self.batch_flag.is_set()

    # ------------------------------------------------------------ states
    def state(self, key: str) -> dict[str, Any] | None:
        if not store.is_key(key):
            return None
        with self.db.unit() as conn:
            return store.load(conn, key)

    def save(self, state: dict[str, Any]) -> None:
        with self.db.unit(immediate=True) as conn:
            store.save(conn, state)

    def children(self, key: str) -> list[dict[str, Any]]:
        batch = self.state(key)
        keys = batch.get("batch_keys") if batch else None
        found = [self.state(k) for k in keys if isinstance(k, str)] if isinstance(keys, list) else []
        return [child for child in found if child is not None]

    def view(self, key: str) -> dict[str, Any]:
        state = self.state(key)
        if state is None:
            raise errors.NotFound(NOT_FOUND)
        return public_state(state)

    def _progress(self, key: str, message: str, progress: int, **fields: Any) -> dict[str, Any]:
        state = {**(self.state(key) or {}), "id": key, "status": "working", "message": message, "progress": progress}
        state.update(fields)
        self.save(state)
        return state

    def export_file(self, key: str, platform: str, kind: str) -> tuple[Path, str]:
        """A reviewed post's export or cover, with its media type; NotFound otherwise."""
        state = self.state(key)
        post = next(
            (p for p in (state or {}).get("posts") or [] if isinstance(p, dict) and p.get("platform") == platform),
            None,
        )
        if post is None or kind not in ("video", "cover"):
            raise errors.NotFound(NOT_FOUND)
        try:
            video, cover = export_files(self.output, post)
        except errors.DomainError:
            raise errors.NotFound(NOT_FOUND) from None
        path = video if kind == "video" else cover
        if not path.is_file():
            raise errors.NotFound(NOT_FOUND)
        return path, "video/mp4" if kind == "video" else "image/jpeg"

    # ------------------------------------------------------ preparation
    def _connected(self) -> list[tuple[str, dict[str, Any]]]:
        view = self.publishing.accounts_view()
        return [(p, view[p]) for p in posts.PLATFORMS if isinstance(view.get(p), dict) and view[p].get("connected")]

    def start(self, job_id: str, filename: str, timezone: str = "UTC") -> str:
        clip_entry(self.output, job_id, filename)
        if self.batch_flag.is_set() or not self.lock.acquire(blocking=False):
            raise errors.Busy(BUSY)
        try:
            key = posts.new_id()
            self.save({"id": key, "status": "working", "message": PREPARING, "progress": 0, "posts": []})
            worker = threading.Thread(
                target=self._build_in_background, args=(key, job_id, filename, timezone), daemon=True
            )
            worker.start()
        except BaseException:
            self.lock.release()
            raise
        return key

    def _build_in_background(self, key: str, job_id: str, filename: str, timezone: Any) -> None:
        try:
            self._progress(key, PREPARING_ALL, 5)
            self._build_held(key, job_id, filename, timezone)
        except Exception as exc:
            log.error("package preparation failed: %s", type(exc).__name__)
        finally:
            self.lock.release()

    def build(self, key: str, job_id: str, filename: str, timezone: Any) -> dict[str, Any]:
        """Prepare the package synchronously; its final state (also saved)."""
        self._progress(key, PREPARING_ALL, 5, posts=[])
        with self.lock:
            return self._build_held(key, job_id, filename, timezone)

    def _build_held(self, key: str, job_id: str, filename: str, timezone: Any) -> dict[str, Any]:
        try:
            state = self._prepare(key, job_id, filename, timezone)
        except Exception as exc:
            if not isinstance(exc, (errors.DomainError, creative.CreativeFailure)):
                log.error("package %s failed: %s", key, type(exc).__name__)
            state = {**(self.state(key) or {"id": key}), "status": "error", "progress": 0}
            state["message"] = failure_text(exc)
        self.save(state)
        return state

    def _prepare(self, key: str, job_id: str, filename: str, timezone: Any) -> dict[str, Any]:
        _path, manifest, entry = clip_entry(self.output, job_id, filename)
        clip = find_clip(self.output, job_id, filename)
        source_hash = store.file_hash(clip)
        connected = self._connected()
        if not connected:
            raise PackageFailure(NO_ACCOUNT)
        folder = self.output / job_id / "delivery" / key
        info = media.media_info(clip)
        frames = media.preview_frames(clip, folder, info)
        meme = entry.get("is_meme") is True or manifest.get("kind") == "memes"
        made: list[dict[str, Any]] = []
        for index, (platform, item) in enumerate(connected):
            health = item.get("publishing")
            if isinstance(health, dict) and not health.get("ready"):
                raise PackageFailure(f"{label(platform)}: {health.get('message') or FINISH_SETUP}")
            self._progress(key, f"Editing for {label(platform)}…", 10 + int(index / len(connected) * 75))
            made.append(self._post(platform, item, folder, clip, info, frames, entry, meme, timezone))
        find_clip(self.output, job_id, filename)
        if store.file_hash(clip) != source_hash:
            raise PackageFailure(CLIP_CHANGED_WHILE)
        return {
            **(self.state(key) or {}),
            "id": key,
            "status": "ready",
            "message": READY,
            "progress": 100,
            "posts": made,
            "job_id": job_id,
            "filename": filename,
            "source_hash": source_hash,
            "created": self.wall(),
        }

    def _caption(self, platform: str, caption: str, entry: Mapping[str, Any]) -> str:
        credit = entry.get("source_credit")
        if not isinstance(credit, str) or not credit.strip():
            return caption
        credit = credit[:CREDIT_LIMIT]
        # TikTok counts its caption in UTF-16 units.
        if platform == "tiktok":
            room = CAPTION_LIMIT - tiktok.utf16_length(credit) - 2
            kept = posts.cut_utf16(caption, max(room, 0))
        else:
            room = CAPTION_LIMIT - len(credit) - 2
            kept = caption[: max(room, 0)]
        if room < 0:
            raise PackageFailure(label(platform) + CREDIT_TOO_LONG)
        return kept.rstrip() + "\n\n" + credit

    def _lengths(self, platform: str, creator: Mapping[str, Any]) -> tuple[float, float]:
        """The shortest and longest export for the platform, in seconds."""
        if platform in REEL_LENGTHS:
            shortest, longest = REEL_LENGTHS[platform]
            return shortest, min(LENGTH_LIMIT, longest)
        maximum = creator.get("max_video_post_duration_sec")
        if platform == "tiktok" and isinstance(maximum, (int, float)) and not isinstance(maximum, bool):
            if math.isfinite(maximum):
                return MIN_LENGTH, min(LENGTH_LIMIT, float(maximum))
        return MIN_LENGTH, LENGTH_LIMIT

    def _privacy(self, platform: str, creator: Mapping[str, Any]) -> dict[str, Any]:
        """The privacy choices a post offers, what it proposes, and its notes."""
        if platform == "youtube":
            options = [{"value": v, "label": YOUTUBE_LABELS[v]} for v in youtube.VISIBILITIES]
            return {"visibility": posts.VISIBILITY[platform], "privacy_options": options, "notes": self._quota_notes()}
        if platform != "tiktok":
            note = REELS_PUBLIC.format(platform=label(platform))
            options = [{"value": REELS, "label": "Public"}]
            return {"visibility": REELS, "privacy_options": options, "notes": [note]}
        offered = creator.get("privacy_level_options")
        levels = [o for o in offered if o in tiktok.PRIVACY_LEVELS] if isinstance(offered, list) else []
        if not levels:
            raise PackageFailure(NO_TIKTOK_PRIVACY)
        nickname = creator.get("creator_nickname") or creator.get("creator_username")
        return {
            # No privacy is proposed: the person picks one every time.
            "visibility": "",
            "privacy_options": [{"value": v, "label": tiktok.PRIVACY_LABELS[v]} for v in levels],
            "notes": [ONLY_ME] if levels == [tiktok.PRIVATE_LEVEL] else [],
            "tiktok": {
                "creator": str(nickname) if isinstance(nickname, str) else "",
                "interactions": tiktok.interaction_defaults(creator),
                "consent": dict(tiktok.CONSENT),
                "labels": dict(tiktok.COMMERCIAL_LABELS),
                "private_level": tiktok.PRIVATE_LEVEL,
            },
        }

    def _quota_notes(self) -> list[str]:
        """A sentence when this upload comes near YouTube's daily default quota."""
        now = self.now()
        midnight = now.astimezone(YOUTUBE_DAY).replace(hour=0, minute=0, second=0, microsecond=0)
        with self.db.unit() as conn:
            started = schedule.delivery_starts(conn, "youtube")
        count = sum(1 for t in started if midnight <= t < midnight + timedelta(days=1)) + 1
        if count < YOUTUBE_DAILY_UPLOADS - YOUTUBE_WARNING:
            return []
        return [YOUTUBE_QUOTA.format(count=count, limit=YOUTUBE_DAILY_UPLOADS)]

    def _post(
        self,
        platform: str,
        item: Mapping[str, Any],
        folder: Path,
        clip: Path,
        info: media.MediaInfo,
        frames: Sequence[media.PreviewFrame],
        entry: Mapping[str, Any],
        meme: bool,
        timezone: Any,
    ) -> dict[str, Any]:
        job_id, filename = clip.parent.name, clip.name
        proposal = self.post_copy.prepare(job_id, filename, platform, timezone)
        if not proposal.get("ai_generated"):
            raise PackageFailure(str(proposal.get("reason") or creative.GENERIC_FAILURE)[:MESSAGE_LIMIT])
        caption = self._caption(platform, proposal["caption"], entry)
        title, caption = posts.post_texts(platform, proposal["title"], caption)
        creator = self.creator_options(self.accounts.account("tiktok")) if platform == "tiktok" else {}
        privacy = self._privacy(platform, creator)
        plan = creative.creative_request(
            EDIT_INSTRUCTIONS,
            {
                "platform": platform,
                "title": title,
                "caption": caption,
                "existing_meme": meme,
                "duration": round(info.duration, 3),
            },
            EDIT_SCHEMA,
            EDIT_NAME,
            images=[frame.data_url for frame in frames],
        )
        head, tail = _finite(plan.get("trim_head")), _finite(plan.get("trim_tail"))
        head, tail = (0.0, 0.0) if meme else (min(max(head, 0.0), TRIM_LIMIT), min(max(tail, 0.0), TRIM_LIMIT))
        shortest, limit = self._lengths(platform, creator)
        length = min(limit, max(shortest, info.duration - head - tail))
        if length < shortest:
            raise PackageFailure(TOO_SHORT)
        index = plan.get("cover_index")
        index = min(max(index, 0), 2) if isinstance(index, int) and not isinstance(index, bool) else 0
        seconds = info.duration
        times = (min(seconds * 0.2, 4.0), min(seconds * 0.55, 12.0), min(seconds * 0.85, 20.0))
        cover = min(max(times[index] - head, 0.1), length - 0.1)
        hook = plan.get("hook") if isinstance(plan.get("hook"), str) else ""
        target = folder / f"{platform}.mp4"
        options = media.RenderOptions(
            text="" if meme else " ".join(str(hook).split())[:HOOK_LIMIT],
            start=head,
            length=length,
            layout="reaction",
            hook=True,
            cover_time=cover,
        )
        media.render(clip, target, options)
        if not target.with_suffix(".jpg").is_file():
            raise RenderIncomplete(platform)
        scheduled = str(proposal["timing"]["scheduled_at"]) if platform != "tiktok" else ""
        return {
            "platform": platform,
            "account": str(item.get("account") or ""),
            "title": title,
            "caption": caption,
            **privacy,
            "scheduled_at": scheduled,
            "timing_basis": proposal["timing"]["basis"],
            "video": store.relative(self.output, target),
            "cover": store.relative(self.output, target.with_suffix(".jpg")),
            "cover_ms": round(cover * 1000),
            "sha256": store.file_hash(target),
            "duration": round(length, 3),
        }

    # ------------------------------------------------------------ batches
    def _batch_clips(self, clips: Sequence[tuple[str, str]]) -> list[tuple[str, str]]:
        if not BATCH_SIZE[0] <= len(clips) <= BATCH_SIZE[1]:
            raise errors.InvalidRequest(SELECT_CLIPS)
        if len(clips) > 1 and any(p == "tiktok" for p, _item in self._connected()):
            raise errors.InvalidRequest(TIKTOK_ONE_CLIP)
        chosen: list[tuple[str, str]] = []
        for job_id, filename in clips:
            clip_entry(self.output, job_id, filename)
            if (job_id, filename) in chosen:
                raise errors.InvalidRequest(CLIP_ONCE)
            chosen.append((job_id, filename))
        return chosen

    def start_batch(self, clips: Sequence[tuple[str, str]], timezone: str = "UTC") -> str:
        """Prepare each (job id, file name) as its own package, in the background."""
        chosen = self._batch_clips(clips)
        if self.lock.locked() or not self.batch_flag.try_set():
            raise errors.Busy(BATCH_BUSY)
        try:
            key = posts.new_id()
            self.save({"id": key, "status": "working", "message": PREPARING_BATCH, "progress": 0, "posts": []})
            listed = [{"job_id": j, "filename": f} for j, f in chosen]
            threading.Thread(target=self._batch_in_background, args=(key, listed, timezone), daemon=True).start()
        except BaseException:
            self.batch_flag.clear()
            raise
        return key

    def _batch_in_background(self, key: str, clips: list[dict[str, Any]], timezone: Any) -> None:
        try:
            self.build_batch(key, clips, timezone)
        except Exception as exc:
            log.error("batch preparation failed: %s", type(exc).__name__)

    def build_batch(self, key: str, clips: list[dict[str, Any]], timezone: Any) -> dict[str, Any]:
        """Prepare every clip as its own package, spreading their times; the
        caller has set the batch flag, which is cleared however this ends."""
        try:
            self._progress(key, PREPARING_SELECTED, 0, posts=[], batch_keys=[])
            state = self._build_batch(key, clips, timezone)
        except Exception as exc:
            if not isinstance(exc, (errors.DomainError, creative.CreativeFailure)):
                log.error("batch %s failed: %s", key, type(exc).__name__)
            state = {**(self.state(key) or {"id": key}), "status": "error", "progress": 0}
            state["message"] = failure_text(exc)
            self.save(state)
        finally:
            self.batch_flag.clear()
        return state

    def _build_batch(self, key: str, clips: list[dict[str, Any]], timezone: Any) -> dict[str, Any]:
        count = len(clips)
        keys: list[str] = []
        batch_posts: list[dict[str, Any]] = []
        occupied: dict[str, list[datetime]] = {}
        for number, clip in enumerate(clips, start=1):
            child_key = posts.new_id()
            keys.append(child_key)
            message = f"Preparing clip {number} of {count}…"
            self._progress(key, message, round((number - 1) / count * 95), batch_keys=keys)
            child = self.build(child_key, str(clip.get("job_id")), str(clip.get("filename")), timezone)
            if child.get("status") != "ready":
                raise PackageFailure(f"Clip {number}: {child.get('message') or ''}"[:MESSAGE_LIMIT])
            with self.db.unit() as conn:
                for post in child["posts"]:
                    proposed = parse_instant(post.get("scheduled_at"))
                    if proposed is None:
                        continue
                    platform = post["platform"]
                    if platform not in occupied:
                        occupied[platform] = schedule.occupied_times(conn, platform)
                    moment = schedule.first_free_time(proposed, occupied[platform])
                    post["scheduled_at"] = iso_utc(moment)
                    occupied[platform].append(moment)
            self.save(child)
            batch_posts += [{**p, "package_id": child_key, "clip_title": child["filename"]} for p in child["posts"]]
        state = {
            **(self.state(key) or {}),
            "id": key,
            "status": "ready",
            "message": f"{count} clips prepared for every connected channel.",
            "progress": 100,
            "batch_keys": keys,
            "posts": batch_posts,
            "created": self.wall(),
        }
        self.save(state)
        return state

    # --------------------------------------------------------- submission
    def submit(self, key: str, submission: Submission) -> dict[str, Any]:
        """Queue a reviewed package (or every package of a reviewed batch)."""
        state = self.state(key)
        if state is None:
            raise errors.NotFound(NOT_FOUND)
        consent, choices = submission.consent, submission.choices
        if "batch_keys" in state:
            if state.get("status") != "ready":
                raise errors.Conflict(BATCH_NOT_READY)
            queued = self.submit_many(list(state["batch_keys"]), consent, choices)
            self.mark_queued(key)
        else:
            queued = self.submit_many([key], consent, choices)
        now = self.now()
        for post in queued:
            moment = parse_instant(post["scheduled_at"])
            if sends_now(post["platform"], post["visibility"], moment, now):
                self.publishing.start_delivery(post["id"])
        return {"posts": [{"id": p["id"], "platform": p["platform"]} for p in queued], "note": QUEUED_NOTE}

    def mark_queued(self, key: str) -> None:
        with self.db.unit(immediate=True) as conn:
            state = store.load(conn, key)
            if state is not None:
                store.save(conn, {**state, "status": "queued"})

    def _check_review(
        self, state: Mapping[str, Any], consent: bool, choices: Mapping[str, PlatformChoice]
    ) -> list[posts.PostRecord]:
        if not consent:
            raise errors.InvalidRequest(CONFIRM_FIRST)
        if state.get("status") != "ready":
            raise errors.Conflict(NOT_READY)
        created = state.get("created")
        if not isinstance(created, (int, float)) or self.wall() - float(created) > REVIEW_SECONDS:
            raise errors.Conflict(EXPIRED)
        job_id, filename = str(state.get("job_id")), str(state.get("filename"))
        try:
            clip = find_clip(self.output, job_id, filename)
            unchanged = store.file_hash(clip) == state.get("source_hash")
        except (errors.DomainError, OSError):
            unchanged = False
        if not unchanged:
            raise errors.Conflict(CLIP_CHANGED)
        reviewed = [(p.get("platform"), p.get("account")) for p in state.get("posts") or []]
        current = [(p, str(item.get("account") or "")) for p, item in self._connected()]
        if reviewed != current:
            raise errors.Conflict(CHANNELS_CHANGED)
        records = []
        for post in state["posts"]:
            visibility, settings = chosen_privacy(post, choices.get(post["platform"]))
            try:
                video, cover = export_files(self.output, post)
                intact = video.is_file() and cover.is_file() and store.file_hash(video) == post.get("sha256")
            except (errors.DomainError, OSError):
                intact = False
            if not intact:
                raise errors.Conflict(EXPORT_CHANGED)
            scheduled_at = post["scheduled_at"]
            request = PostRequest(
                platform=post["platform"],
                job_id=job_id,
                filename=filename,
                title=post["title"],
                caption=post["caption"],
                consent=True,
                scheduled=bool(scheduled_at),
                time=parse_instant(scheduled_at) if scheduled_at else None,
                visibility=visibility,
                account=post["account"],
                export=ReviewedExport(post["video"], post["cover"], int(post["cover_ms"]), post["sha256"]),
                tiktok=settings,
            )
            records.append(self.publishing.prepare(request))
        return records

    def submit_many(
        self, keys: Any, consent: bool, choices: Mapping[str, PlatformChoice] | None = None
    ) -> list[dict[str, Any]]:
        """Queue the reviewed packages: all of them or none; the queued posts.
        `choices` are the person's per platform (anything else counts as none)."""
        chosen: Mapping[str, PlatformChoice] = choices if isinstance(choices, Mapping) else {}
        if (
            not isinstance(keys, list)
            or not BATCH_SIZE[0] <= len(keys) <= BATCH_SIZE[1]
            or not all(isinstance(k, str) for k in keys)
            or len(set(keys)) != len(keys)
        ):
            raise errors.InvalidRequest(CHOOSE_KEYS)
        reviewed: list[tuple[dict[str, Any], list[posts.PostRecord]]] = []
        for key in keys:
            state = self.state(key)
            if state is None:
                raise errors.NotFound(NOT_FOUND)
            reviewed.append((state, self._check_review(state, consent is True, chosen)))
        with self.db.unit(immediate=True) as conn:
            for state, records in reviewed:
                current = store.load(conn, state["id"])
                if current is None or current.get("status") != "ready":
                    raise errors.Conflict(ALREADY_SUBMITTED)
                for record in records:
                    posts.reserve(conn, record, self.output)
                    assert record.export is not None
                    store.record_asset(conn, record.id, record.job_id, record.filename, record.export)
                supersede_for_clip(conn, (state["job_id"], state["filename"]))
                store.save(conn, {**current, "status": "queued"})
        return [
            {
                "id": r.id,
                "platform": r.platform,
                "scheduled_at": r.scheduled_at,
                "visibility": r.visibility,
                "package_id": state["id"],
            }
            for state, records in reviewed
            for r in records
        ]
