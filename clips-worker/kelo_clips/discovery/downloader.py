"""The downloader process: one public video into a folder, through yt-dlp.

Run as `python -m kelo_clips.discovery.downloader --download <link> <folder>`
by the worker, in a process of its own, so its memory and lifetime are
bounded apart from the worker. It takes the link's canonical form again,
downloads one item only, and refuses before downloading a live or upcoming
stream, a DRM-protected item and an item without a duration or longer than
two hours. Each file, and all streams together, stay under 2 GiB. The file
is `source.<ext>` in the folder; nothing there is overwritten.

Exit status: 0 done, 1 any failure, 2 wrong arguments. Nothing is printed
for the user: the worker has its own sentences for every outcome.
"""

from __future__ import annotations

import sys
from collections.abc import Mapping
from pathlib import Path
from typing import Any

from yt_dlp import YoutubeDL
from yt_dlp.utils import DownloadCancelled

from kelo_clips.discovery.links import canonical_link
from kelo_clips.media import tools as media_tools

MAX_SECONDS = 7200
MAX_BYTES = 2 * 1024**3
LIVE_STATES = ("is_live", "is_upcoming")


class Refused(DownloadCancelled):
    """The item may not be downloaded; stops yt-dlp at once. (yt-dlp raises
    a match filter's refusal again as a new instance of its class.)"""

    def __init__(self, reason: str = "refused") -> None:
        super().__init__(reason)
        self.msg = reason


def refusal(info: Mapping[str, Any]) -> str | None:
    """Why an item may not be downloaded, or None when it may."""
    if info.get("is_live") or info.get("live_status") in LIVE_STATES:
        return "live or upcoming stream"
    formats = [*(info.get("requested_formats") or ()), *(info.get("formats") or ())]
    if info.get("_has_drm") or info.get("has_drm") is True or any(f.get("has_drm") is True for f in formats):
        return "DRM-protected"
    duration = info.get("duration")
    if isinstance(duration, bool) or not isinstance(duration, (int, float)) or duration <= 0:
        return "no duration"
    if duration > MAX_SECONDS:
        return "longer than two hours"
    return None


class SizeGuard:
    """A progress hook that stops the download once the streams together pass the limit."""

    def __init__(self, limit: int = MAX_BYTES) -> None:
        self.limit = limit
        self.sizes: dict[str, int] = {}

    def __call__(self, report: Mapping[str, Any]) -> None:
        name = str(report.get("filename") or report.get("tmpfilename") or "")
        got = report.get("downloaded_bytes") or report.get("total_bytes") or 0
        if isinstance(got, (int, float)) and not isinstance(got, bool):
            self.sizes[name] = max(self.sizes.get(name, 0), int(got))
        if sum(self.sizes.values()) > self.limit:
            raise Refused("larger than 2 GiB")


def _match(info: Mapping[str, Any], *, incomplete: Any = False) -> str | None:
    # Asked once more with the complete item just before its download.
    if incomplete:
        return None
    reason = refusal(info)
    if reason is not None:
        raise Refused(reason)
    return None


def options(folder: Path) -> dict[str, Any]:
    """yt-dlp's settings for one video into folder."""
    settings: dict[str, Any] = {
        "noplaylist": True,
        "playlist_items": "1",
        "outtmpl": {"default": str(folder / "source.%(ext)s")},
        "quiet": True,
        "no_warnings": True,
        "noprogress": True,
        "cachedir": False,
        "socket_timeout": 15,
        "retries": 1,
        "fragment_retries": 1,
        "concurrent_fragment_downloads": 1,
        "max_filesize": MAX_BYTES,
        "format": "bestvideo*+bestaudio/best",
        "merge_output_format": "mkv",
        "overwrites": False,
        "match_filter": _match,
        "progress_hooks": [SizeGuard()],
    }
    ffmpeg = media_tools.find_tool("ffmpeg")
    if ffmpeg:
        settings["ffmpeg_location"] = ffmpeg
    try:
        from deno import find_deno_bin

        settings["js_runtimes"] = {"deno": {"path": find_deno_bin()}}
    except Exception:
        pass  # sites that need no JavaScript still download
    return settings


def download(link: str, folder: Path) -> None:
    with YoutubeDL(options(folder)) as ydl:  # type: ignore[arg-type]
        if ydl.download([link]) != 0:
            raise RuntimeError("download failed")


def main(argv: list[str]) -> int:
    if len(argv) != 3 or argv[0] != "--download":
        return 2
    folder = Path(argv[2])
    if not folder.is_dir():
        return 2
    try:
        download(canonical_link(argv[1]), folder)
    except Exception:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
