"""Downloading one public video for a source job, in a separate process.

`Downloads` is the seam between the worker and the downloader process: the
command that starts it (by default this interpreter running
`kelo_clips.discovery.downloader`), its time limit and the measure of free
disk space. The process gets an explicit argument list, working folder and
environment, reads /dev/null, runs in its own process group and is killed
with that whole group when it ends or when its time is up, so no helper it
started can outlive it.
"""

from __future__ import annotations

import os
import re
import select
import shutil
import signal
import subprocess
import sys
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from pathlib import Path

from kelo_clips.core.errors import DomainError
from kelo_clips.core.settings import CODE_DIR
from kelo_clips.discovery.links import canonical_link

MIN_FREE_BYTES = 3 * 1024**3
MAX_VIDEO_BYTES = 2 * 1024**3
TIME_LIMIT_SECONDS = 1200.0
VIDEO_SUFFIXES = (".mp4", ".webm", ".mkv")

FREE_SPACE = "Free at least 3 GB before importing a source."
TIMED_OUT = "Source import timed out. Try a shorter source."
NOT_DOWNLOADABLE = (
    "Could not import this public video. It may require sign-in, be restricted, or no longer be "
    "downloadable. Try an authorized local file."
)
NO_VIDEO = "Import did not produce one video under 2 GB."

# The downloader needs no secret of the worker's.
_SECRET_NAME = re.compile(r"SECRET|PASSWORD|TOKEN|API_KEY|ACCESS_KEY")


class ImportFailure(DomainError):
    """A download that did not give one usable video; the text is for the user."""


def _free_bytes(folder: Path) -> int:
    return shutil.disk_usage(folder).free


def _child_environment(code_dir: Path) -> dict[str, str]:
    env = {name: value for name, value in os.environ.items() if not _SECRET_NAME.search(name.upper())}
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(code_dir), env.get("PYTHONPATH", "")]))
    return env


def _kill_group(process: subprocess.Popen[bytes]) -> None:
    """Kills the process's whole group, then reaps the process."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


def _wait_unreaped(process: subprocess.Popen[bytes], seconds: float) -> bool:
    """Waits until the process ends without reaping it, so its group id stays
    its own until the group is killed; False when the time ran out."""
    pidfd = os.pidfd_open(process.pid)
    try:
        poller = select.poll()
        poller.register(pidfd, select.POLLIN)
        return bool(poller.poll(max(0, int(seconds * 1000))))
    finally:
        os.close(pidfd)


@dataclass
class Downloads:
    command: Sequence[str] = (sys.executable, "-m", "kelo_clips.discovery.downloader")
    time_limit: float = TIME_LIMIT_SECONDS
    free_bytes: Callable[[Path], int] = field(default=_free_bytes)
    code_dir: Path = CODE_DIR

    def download(self, link: str, folder: Path) -> Path:
        """The one video the downloader left in folder, or ImportFailure."""
        link = canonical_link(link)
        folder.mkdir(parents=True, exist_ok=True)
        if self.free_bytes(folder) < MIN_FREE_BYTES:
            raise ImportFailure(FREE_SPACE)
        process = subprocess.Popen(
            [*self.command, "--download", link, str(folder)],
            cwd=folder,
            env=_child_environment(self.code_dir),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            close_fds=True,
            start_new_session=True,
        )
        try:
            finished = _wait_unreaped(process, self.time_limit)
        finally:
            _kill_group(process)
        if not finished:
            raise ImportFailure(TIMED_OUT)
        if process.returncode != 0:
            raise ImportFailure(NOT_DOWNLOADABLE)
        videos = [
            p for p in folder.iterdir() if p.suffix.lower() in VIDEO_SUFFIXES and p.is_file() and not p.is_symlink()
        ]
        if len(videos) != 1 or videos[0].stat().st_size > MAX_VIDEO_BYTES:
            raise ImportFailure(NO_VIDEO)
        return videos[0]
