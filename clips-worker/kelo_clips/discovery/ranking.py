"""The published discovery pattern and the ranking of candidates by it.

Each metric lies between 0 and 1 and counts only when its inputs were
measured; the score is the weighted mean of the metrics present, so a
missing measurement is left out instead of counting as zero.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Mapping
from datetime import UTC, datetime
from typing import Any

from kelo_clips.clips.rubric import WEIGHTS as MOMENT_WEIGHTS

PATTERN_VERSION = 1
CANDIDATE_LIMIT = 20
SHORTLIST = 5
SCAN_HOURS = 6
FRESH_HOURS = 336.0
ENGAGEMENT_RATE = 0.08
UNKNOWN_AGE_HOURS = 24.0

SOURCE_WEIGHTS = {"traction": 40, "freshness": 25, "engagement": 20, "channel_scale": 15}
NOTE = "Editorial ranking, not a probability of going viral. Missing measurements are excluded."
NO_SIGNALS = "No measured signals available"

PATTERN: dict[str, Any] = {
    "version": PATTERN_VERSION,
    "source_weights": SOURCE_WEIGHTS,
    "moment_weights": MOMENT_WEIGHTS,
    "candidate_limit": CANDIDATE_LIMIT,
    "shortlist": SHORTLIST,
    "scan_hours": SCAN_HOURS,
    "note": NOTE,
}


def count(value: Any) -> float | None:
    """A measured count: None when not measured; non-numeric or negative counts are 0."""
    if value is None:
        return None
    if isinstance(value, bool):
        return 0.0
    try:
        number = float(value)
    except (TypeError, ValueError):
        return 0.0
    return number if math.isfinite(number) and number > 0 else 0.0


def parse_time(value: Any) -> datetime | None:
    if not isinstance(value, str) or not value:
        return None
    try:
        moment = datetime.fromisoformat(value.replace("Z", "+00:00") if value.endswith("Z") else value)
    except ValueError:
        return None
    return moment if moment.tzinfo is not None else moment.replace(tzinfo=UTC)


def metrics(candidate: Mapping[str, Any], now: datetime) -> dict[str, float]:
    """The metrics that the candidate's measurements allow, in the pattern's order."""
    published = parse_time(candidate.get("published_at"))
    hours = max(1.0, (now - published).total_seconds() / 3600) if published is not None else None
    views = count(candidate.get("views"))
    likes = count(candidate.get("likes"))
    comments = count(candidate.get("comments")) or 0.0
    subscribers = count(candidate.get("subscribers"))
    found: dict[str, float] = {}
    if views is not None:
        found["traction"] = min(1.0, math.log10(1 + views / (hours or UNKNOWN_AGE_HOURS)) / 4)
    if hours is not None:
        found["freshness"] = max(0.0, 1 - hours / FRESH_HOURS)
    if views and likes is not None:
        found["engagement"] = min(1.0, (likes + 2 * comments) / views / ENGAGEMENT_RATE)
    if views and subscribers:
        found["channel_scale"] = min(1.0, views / subscribers / 2)
    return found


def _round_half_up(value: float) -> int:
    return math.floor(value + 0.5)


def ranked(candidate: Mapping[str, Any], now: datetime) -> dict[str, Any]:
    """The candidate with `score`, `signals`, `reason` and `confidence`."""
    found = metrics(candidate, now)
    weight = sum(SOURCE_WEIGHTS[name] for name in found)
    score = _round_half_up(100 * sum(SOURCE_WEIGHTS[n] * m for n, m in found.items()) / weight) if found else None
    return {
        **candidate,
        "score": score,
        "signals": list(found),
        "reason": " · ".join(name.replace("_", " ") for name in found) or NO_SIGNALS,
        "confidence": "limited" if len(found) < 3 else "more signals",
    }


def rank(candidates: Iterable[Mapping[str, Any]], now: datetime) -> list[dict[str, Any]]:
    """Every candidate ranked, highest score first, unscored last (a stable sort)."""
    scored = [ranked(candidate, now) for candidate in candidates]
    return sorted(scored, key=lambda c: (c["score"] is None, -(c["score"] or 0)))
