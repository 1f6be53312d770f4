"""Connected platform accounts as the worker's status reports them."""

from __future__ import annotations

from typing import Any

PLATFORMS = ("youtube", "instagram", "facebook", "tiktok")
PERMISSION = "requires approved developer app and creator consent"


def accounts_view() -> dict[str, dict[str, Any]]:
    """Each platform's account part of the status reply; none is connected yet."""
    view: dict[str, dict[str, Any]] = {
        name: {"configured": False, "connected": False, "account": "", "permission": PERMISSION} for name in PLATFORMS
    }
    view["facebook"].update(pages=[], page_id="")
    return view
