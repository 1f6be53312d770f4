"""What the worker reports about itself to the desktop program and the studio."""

from __future__ import annotations

from collections.abc import Callable, Iterable, Mapping
from typing import Any

from kelo_clips.accounts.service import Accounts
from kelo_clips.core.identity import VERSION
from kelo_clips.media import tools as media_tools
from kelo_clips.vault.desktop_key import DesktopKeyRefresh, openai_key


def status(
    desktop_key: DesktopKeyRefresh,
    accounts: Accounts,
    health: Mapping[str, tuple[str, Any]] | None = None,
    clip_job_running: bool = False,
) -> dict[str, Any]:
    """The status reply, after picking up a key saved or removed in the desktop
    program; `health` is the publishing health by platform (account text, result);
    `clip_job_running` tells the setup program's uninstall that a clip is being made."""
    desktop_key.refresh()
    return {
        "version": VERSION,
        "ready": bool(openai_key()),
        "platforms": accounts.status(health),
        "media": media_tools.media_status(),
        "render_engine": "FFmpeg",
        "post_safety": "consent per destination",
        "clip_job_running": clip_job_running,
    }


class Status:
    """The status reply and whether a restart now would interrupt work of any domain."""

    def __init__(self, report: Callable[[], dict[str, Any]], restart_checks: Iterable[Callable[[], bool]]) -> None:
        self.report = report
        self.restart_checks = list(restart_checks)

    def restart_active(self) -> bool:
        return any(check() for check in self.restart_checks)
