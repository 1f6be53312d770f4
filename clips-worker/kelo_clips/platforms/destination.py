"""Check results of the platforms other than YouTube, which share their wording."""

from __future__ import annotations

from kelo_clips.core.clock import iso_utc
from kelo_clips.platforms.base import CheckResult, unavailable

MAX_CHECKS = 25
_LABELS = {"published": "Published · Confirmed", "failed": "Post failed", "processing": "Upload processing"}
CONFIRMED = "The platform confirmed publication."
KEPT = "Your local clip stays saved until publication is confirmed."
NOT_VERIFIED = (
    "Could not verify this post. Reconnect the original account and check again. Your local clip is preserved."
)


def checked(state: str) -> CheckResult:
    return {
        "checked_at": iso_utc(),
        "verified": True,
        "state": state,
        "label": _LABELS[state],
        "message": CONFIRMED if state == "published" else KEPT,
    }


def destination_unavailable() -> CheckResult:
    return unavailable(NOT_VERIFIED)
