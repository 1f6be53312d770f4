"""The proposed posting time of a post.

Three local hours are candidates (12:00, 17:00, 19:00). When the account's
own recent posts are plentiful and varied enough, each hour is scored by
the median age-adjusted engagement of the posts made near it; otherwise a
fixed starter window leans slightly towards the evening. The best hour of
the next eight days wins, nearer days preferred, skipping times that are
about to pass or lie within 90 minutes of another post of the platform.
"""

from __future__ import annotations

import math
import statistics
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from datetime import date, datetime, time, timedelta
from typing import Any
from zoneinfo import ZoneInfo

from kelo_clips.core import errors
from kelo_clips.core.clock import iso_utc, parse_instant

HOURS = (12, 17, 19)
STARTER_SCORES = {12: 1.0, 17: 1.05, 19: 1.1}
DAYS_AHEAD = 8
DAY_PENALTY = 0.08
LEAD = timedelta(minutes=15)
SPACING = timedelta(minutes=90)
AGE_DAYS = (2.0, 90.0)
YOUTUBE_WEIGHTS = (("viewCount", 1), ("likeCount", 3), ("commentCount", 5))
INSTAGRAM_WEIGHTS = (("like_count", 1), ("comments_count", 3))
MEASURED_ITEMS = 8
MEASURED_DATES = 3
HOUR_ITEMS = 3

MEASURED = "recent_account_results"
STARTER = "starter_test_window"
MEASURED_REASON = (
    "Estimated from recent posting times and age-adjusted engagement. "
    "This is an association, not an audience-activity report."
)
STARTER_REASON = (
    "Not enough comparable account results yet. This is a starter test window in your timezone; "
    "KELO will adapt as results accumulate."
)
NO_WINDOW = "No free posting window in the next week. Choose a manual time."


@dataclass(frozen=True)
class Scored:
    hour: int
    day: date
    score: float


def _count(value: Any) -> float | None:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        return None
    return float(value)


def _nearest_hour(moment: datetime) -> int:
    at = moment.hour + moment.minute / 60 + moment.second / 3600
    # min keeps the first of equals, and HOURS ascend: a tie goes to the earlier hour.
    return min(HOURS, key=lambda h: abs(h - at))


def _entries(platform: str, report: Mapping[str, Any] | None) -> Iterable[tuple[Any, list[tuple[Any, int]]]]:
    """(posting time, [(count, weight)]) of each history item of the report."""
    if not isinstance(report, Mapping):
        return []
    if platform == "youtube":
        videos = report.get("videos")
        found = []
        for video in videos if isinstance(videos, list) else []:
            if isinstance(video, Mapping) and isinstance(video.get("lifetime"), Mapping):
                counts = video["lifetime"]
                found.append((video.get("published_at"), [(counts.get(k), w) for k, w in YOUTUBE_WEIGHTS]))
        return found
    if platform == "instagram":
        media = report.get("media")
        return [
            (item.get("timestamp"), [(item.get(k), w) for k, w in INSTAGRAM_WEIGHTS])
            for item in (media if isinstance(media, list) else [])
            if isinstance(item, Mapping)
        ]
    return []


def scored_history(platform: str, report: Mapping[str, Any] | None, zone: ZoneInfo, now: datetime) -> list[Scored]:
    """The history items that count, each filed under its nearest candidate hour."""
    items = []
    for posted_text, counts in _entries(platform, report):
        posted = parse_instant(posted_text)
        if posted is None:
            continue
        age = (now - posted).total_seconds() / 86400
        if not AGE_DAYS[0] <= age <= AGE_DAYS[1]:
            continue
        numbers = [(n, weight) for value, weight in counts if (n := _count(value)) is not None]
        if not numbers:
            continue
        score = sum(max(0.0, n) * weight for n, weight in numbers) / math.sqrt(age)
        local = posted.astimezone(zone)
        items.append(Scored(_nearest_hour(local), local.date(), score))
    return items


def hour_scores(items: Sequence[Scored]) -> tuple[dict[int, float], bool]:
    """Each candidate hour's score, and whether they come from measured history."""
    by_hour: dict[int, list[float]] = {h: [] for h in HOURS}
    for item in items:
        by_hour[item.hour].append(item.score)
    measured = (
        len(items) >= MEASURED_ITEMS
        and len({item.day for item in items}) >= MEASURED_DATES
        and sum(1 for scores in by_hour.values() if len(scores) >= HOUR_ITEMS) >= 2
    )
    if not measured:
        return dict(STARTER_SCORES), False
    return {h: statistics.median(s) if len(s) >= HOUR_ITEMS else 0.0 for h, s in by_hour.items()}, True


def choose_time(scores: Mapping[int, float], zone: ZoneInfo, occupied: Sequence[datetime], now: datetime) -> datetime:
    """The best free candidate time of the next eight days (UTC); InvalidRequest when none is left."""
    top = max(1.0, max(scores.values()))
    today = now.astimezone(zone).date()
    best: tuple[float, datetime] | None = None
    for offset in range(DAYS_AHEAD):
        day = today + timedelta(days=offset)
        for hour in HOURS:
            moment = datetime.combine(day, time(hour), tzinfo=zone)
            if moment - now <= LEAD or any(abs(moment - taken) < SPACING for taken in occupied):
                continue
            value = scores[hour] / top - DAY_PENALTY * offset
            if best is None or value > best[0] or (value == best[0] and moment < best[1]):
                best = (value, moment)
    if best is None:
        raise errors.InvalidRequest(NO_WINDOW)
    return best[1]


def plan(
    platform: str,
    timezone: str,
    report: Mapping[str, Any] | None,
    occupied: Sequence[datetime],
    now: datetime,
) -> dict[str, Any]:
    """The timing plan of a post."""
    zone = ZoneInfo(timezone)
    items = scored_history(platform, report, zone, now)
    scores, measured = hour_scores(items)
    chosen = choose_time(scores, zone, occupied, now)
    return {
        "scheduled_at": iso_utc(chosen),
        "timezone": timezone,
        "basis": MEASURED if measured else STARTER,
        "sample_size": len(items),
        "reason": MEASURED_REASON if measured else STARTER_REASON,
        "automatic_scheduling": platform != "tiktok",
    }
