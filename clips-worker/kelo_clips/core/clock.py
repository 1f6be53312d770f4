"""Time sources of the worker, in one place so tests and features agree.

Stored times are ISO 8601 in UTC with an explicit offset; throttles use the
monotonic clock.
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


def monotonic() -> float:
    return time.monotonic()
