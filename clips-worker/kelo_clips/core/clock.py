"""Time sources of the worker, in one place so tests and features agree.

Stored times are ISO 8601 in UTC, always written in one form
("2026-10-31T10:00:00+00:00", or with microseconds where a record needs them),
so two stored times compare as instants even when compared as text. Times
that arrive from outside are read with `parse_instant`, which accepts only
texts that carry an offset. Throttles use the monotonic clock.
"""

from __future__ import annotations

import time
from datetime import UTC, datetime


def utc_now() -> datetime:
    return datetime.now(UTC)


def iso_utc(moment: datetime | None = None) -> str:
    """ISO 8601 text in UTC with a "+00:00" offset, to the second."""
    moment = utc_now() if moment is None else moment.astimezone(UTC)
    return moment.isoformat(timespec="seconds")


def iso_utc_precise(moment: datetime | None = None) -> str:
    """ISO 8601 text in UTC with a "+00:00" offset, to the microsecond."""
    moment = utc_now() if moment is None else moment.astimezone(UTC)
    return moment.isoformat(timespec="microseconds")


def parse_instant(value: object) -> datetime | None:
    """The moment an ISO 8601 text with an offset names (a trailing "Z" is UTC),
    in UTC; None for anything else, including a time without an offset."""
    if not isinstance(value, str) or not value.strip():
        return None
    try:
        moment = datetime.fromisoformat(value.strip())
    except ValueError:
        return None
    if moment.tzinfo is None or moment.utcoffset() is None:
        return None
    return moment.astimezone(UTC)


def normal_utc(value: object) -> str | None:
    """A time with an offset rewritten in the stored form, or None."""
    moment = parse_instant(value)
    return None if moment is None else iso_utc(moment)


def monotonic() -> float:
    return time.monotonic()
