"""Stands in for the downloader process in tests.

    stand_in_downloader.py MODE --download LINK FOLDER

Records its call (link, working folder, environment names) in FOLDER/call.json,
then acts by MODE:

    video         writes a one-second generated video, source.mp4
    wait:PATH     waits until PATH exists, then as video
    fail          exits 1
    nothing       exits 0 without a file
    two           writes two videos
    text          writes only source.txt
    big           writes source.mkv one byte over 2 GiB (a sparse file)
    hang          starts a child that sleeps, writes both ids to pids.json, sleeps
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time
from pathlib import Path


def video(path: Path) -> None:
    subprocess.run(
        [
            "ffmpeg",
            "-hide_banner",
            "-loglevel",
            "error",
            "-f",
            "lavfi",
            "-i",
            "testsrc=size=64x36:rate=10:duration=1",
            "-f",
            "lavfi",
            "-i",
            "sine=frequency=440:duration=1",
            "-shortest",
            "-pix_fmt",
            "yuv420p",
            str(path),
        ],
        check=True,
        stdin=subprocess.DEVNULL,
    )


def main(argv: list[str]) -> int:
    mode, flag, link, where = argv
    if flag != "--download":
        return 2
    folder = Path(where)
    (folder / "call.json").write_text(json.dumps({"link": link, "cwd": os.getcwd(), "env": sorted(os.environ)}))
    if mode.startswith("wait:"):
        release = Path(mode.removeprefix("wait:"))
        deadline = time.monotonic() + 60
        while not release.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        mode = "video"
    if mode == "video":
        video(folder / "source.mp4")
    elif mode == "fail":
        return 1
    elif mode == "two":
        video(folder / "source.mp4")
        video(folder / "source.f137.webm")
    elif mode == "text":
        (folder / "source.txt").write_text("not a video")
    elif mode == "big":
        with open(folder / "source.mkv", "wb") as handle:
            handle.truncate(2 * 1024**3 + 1)
    elif mode == "hang":
        child = subprocess.Popen(["sleep", "600"], stdin=subprocess.DEVNULL)
        (folder / "pids.json").write_text(json.dumps([os.getpid(), child.pid]))
        time.sleep(600)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
