"""A post's proposed copy and time, before a person confirms it.

Copy is written once per clip, platform and model and then kept in the
`post_copy` table; asking again with `regenerate` writes a new version, at
most every ten seconds. When writing fails for any reason (no key, a
refused request, copy that fails its checks) the clip's own texts stand in,
with the reason. The time comes from the account's recent results when
there are enough of them (kept for 15 minutes), else a starter window.
"""

from __future__ import annotations

import hashlib
import json
import logging
import threading
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from datetime import datetime
from typing import Any
from zoneinfo import ZoneInfo, ZoneInfoNotFoundError

from kelo_clips.accounts.service import Accounts
from kelo_clips.clips.clip_texts import clip_entry, spoken_during
from kelo_clips.core import errors
from kelo_clips.core.clock import monotonic, utc_now
from kelo_clips.core.db import Database
from kelo_clips.core.settings import DataPaths
from kelo_clips.performance import measurements
from kelo_clips.post_copy import creative, timing, writing
from kelo_clips.publishing import schedule
from kelo_clips.publishing.posts import PLATFORMS, VISIBILITY

log = logging.getLogger("kelo.clips")

CACHE_VERSION = 3
SOURCE_LIMIT = 18_000
REGENERATE_GUARD = 10.0
HISTORY_SECONDS = 900.0
HISTORY_LIMIT = 50
MESSAGE_LIMIT = 240
FALLBACK_TITLE = "New clip"

CHOOSE_DESTINATION = "Choose a supported destination."
CHOOSE_TIMEZONE = "Choose a valid device timezone."
WAIT = "Wait ten seconds before generating another version."
NOTE = "Editorial suggestions improve presentation; reach and virality are not guaranteed."


def _text(value: Any) -> str:
    return value if isinstance(value, str) else ""


@dataclass(frozen=True)
class CopyRequest:
    """Copy and timing asked for one clip on one platform, in the person's time zone;
    a field of the wrong kind arrives empty and is refused by its own rule."""

    job_id: str
    filename: str
    platform: str = "youtube"
    timezone: str = "UTC"
    regenerate: bool = False

    @classmethod
    def of(cls, body: Mapping[str, Any]) -> CopyRequest:
        return cls(
            job_id=_text(body.get("job_id")),
            filename=_text(body.get("filename")),
            platform=_text(body.get("platform", "youtube")),
            timezone=_text(body.get("timezone", "UTC")),
            regenerate=body.get("regenerate") is True,
        )


def zone_of(timezone: Any) -> ZoneInfo:
    if not isinstance(timezone, str) or not timezone or len(timezone) > 100:
        raise errors.InvalidRequest(CHOOSE_TIMEZONE)
    try:
        return ZoneInfo(timezone)
    except (ZoneInfoNotFoundError, ValueError, OSError):
        raise errors.InvalidRequest(CHOOSE_TIMEZONE) from None


def fallback(platform: str, entry: Mapping[str, Any], reason: str) -> dict[str, Any]:
    title = _text(entry.get("title")).strip() or FALLBACK_TITLE
    caption = next((t for t in (_text(entry.get(k)).strip() for k in ("caption", "hook", "title")) if t), title)
    return {
        "title": title[: writing.TITLE_LIMIT],
        "caption": caption[: writing.caption_limit(platform)],
        "ai_generated": False,
        "reason": reason,
    }


class PostCopy:
    def __init__(
        self,
        db: Database,
        paths: DataPaths,
        accounts: Accounts,
        *,
        clock: Callable[[], datetime] = utc_now,
        ticks: Callable[[], float] = monotonic,
        history: Callable[[str], dict[str, Any]] | None = None,
    ) -> None:
        self.db = db
        self.paths = paths
        self.accounts = accounts
        self.now = clock
        self.ticks = ticks
        self._read_history = history or self._measurements
        # Serialises copy writing and the cache, so one clip never pays twice within the guard.
        self.lock = threading.Lock()
        self._history_lock = threading.Lock()
        self._history: dict[tuple[str, str, str], tuple[float, dict[str, Any]]] = {}

    # ------------------------------------------------------------ source
    def _source(self, job_id: str, filename: str) -> tuple[dict[str, Any], dict[str, Any]]:
        """(the clip's manifest entry, its source material)."""
        _path, _manifest, entry = clip_entry(self.paths.output, job_id, filename)
        words: list[Any] = []
        try:
            loaded = json.loads((self.paths.work / job_id / "transcript.json").read_text(encoding="utf-8"))
            words = loaded if isinstance(loaded, list) else []
        except (OSError, ValueError):
            words = []
        start, end = entry.get("start"), entry.get("end")
        spoken = ""
        if all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in (start, end)):
            spoken = spoken_during(words, float(start), float(end))
        source = {
            "title": _text(entry.get("title")),
            "hook": _text(entry.get("hook")),
            "caption": _text(entry.get("caption")),
            "transcript": spoken[:SOURCE_LIMIT],
        }
        return entry, source

    # -------------------------------------------------------------- copy
    def _copy(self, platform: str, job_id: str, filename: str, regenerate: bool) -> dict[str, Any]:
        entry, source = self._source(job_id, filename)
        model = creative.creative_model()
        material = [CACHE_VERSION, job_id, filename, platform, source, model]
        key = hashlib.sha256(json.dumps(material, sort_keys=True).encode()).hexdigest()
        creative.refresh_key()
        with self.lock:
            with self.db.unit() as conn:
                row = conn.execute("SELECT payload, created FROM post_copy WHERE cache_key = ?", (key,)).fetchone()
            now = self.now().timestamp()
            if row is not None:
                if regenerate and now - float(row["created"]) < REGENERATE_GUARD:
                    raise errors.InvalidRequest(WAIT)
                if not regenerate:
                    try:
                        cached = json.loads(row["payload"])
                    except ValueError:
                        cached = None
                    if isinstance(cached, dict):
                        return cached
            try:
                result = writing.write_copy(platform, source)
            except Exception as exc:
                if not isinstance(exc, (writing.CopyFailure, creative.CreativeFailure)):
                    log.error("post copy failed: %s", type(exc).__name__)
                return fallback(platform, entry, creative.friendly_error(exc))
            with self.db.unit(immediate=True) as conn:
                conn.execute(
                    "INSERT OR REPLACE INTO post_copy (cache_key, payload, created) VALUES (?, ?, ?)",
                    (key, json.dumps(result, ensure_ascii=False), now),
                )
            return result

    # ----------------------------------------------------------- history
    def _measurements(self, platform: str) -> dict[str, Any]:
        return measurements.performance(self.accounts, platform, limit=HISTORY_LIMIT)

    def history(self, platform: str) -> dict[str, Any] | None:
        """The account's recent measurement report, or None (no history)."""
        if platform not in ("youtube", "instagram"):
            return None
        identity = self.accounts.identity(platform)
        if not identity.connected or not identity.account_id:
            return None
        key = (str(self.paths.root), platform, identity.account_id)
        with self._history_lock:
            kept = self._history.get(key)
            if kept is not None and self.ticks() - kept[0] < HISTORY_SECONDS:
                return kept[1]
        try:
            report = self._read_history(platform)
        except Exception as exc:
            if not isinstance(exc, errors.DomainError):
                log.error("account history failed: %s", type(exc).__name__)
            return None
        with self._history_lock:
            self._history[key] = (self.ticks(), report)
        return report

    # ----------------------------------------------------------- prepare
    def prepare(
        self, job_id: Any, filename: Any, platform: Any = "youtube", timezone: Any = "UTC", regenerate: bool = False
    ) -> dict[str, Any]:
        """Copy, timing plan and visibility for a post of the clip on the platform."""
        if platform not in PLATFORMS:
            raise errors.InvalidRequest(CHOOSE_DESTINATION)
        zone_of(timezone)
        job, name = _text(job_id), _text(filename)
        clip_entry(self.paths.output, job, name)
        copy = self._copy(platform, job, name, regenerate)
        report = self.history(platform)
        with self.db.unit() as conn:
            occupied = schedule.occupied_times(conn, platform)
        plan = timing.plan(platform, timezone, report, occupied, self.now())
        clip_entry(self.paths.output, job, name)
        return {**copy, "timing": plan, "visibility": VISIBILITY[platform], "note": NOTE}

    def answer(self, request: CopyRequest) -> dict[str, Any]:
        """The post assistant's reply, its refusals cut to a readable length."""
        try:
            return self.prepare(
                request.job_id, request.filename, request.platform, request.timezone, request.regenerate
            )
        except errors.InvalidRequest as refusal:
            refusal.detail = refusal.detail[:MESSAGE_LIMIT]
            raise
