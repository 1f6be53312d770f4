"""Decoded frames of a span of a video, streamed from ffmpeg.

ffmpeg seeks, decodes, drops to the asked rate, scales to the asked size and
writes grey frames to a pipe; the caller gets one frame at a time, so a long
span never sits in memory and no image is written to disk.
"""

from __future__ import annotations

import os
import signal
import subprocess
import threading
from collections.abc import Iterator

import numpy as np

from kelo_clips.media import tools as media_tools

ERROR_TAIL = 1400


class FrameReadError(Exception):
    """ffmpeg could not deliver the frames; the text says why."""


def _kill(process: subprocess.Popen[bytes]) -> None:
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def grey_frames(
    source: str,
    start: float,
    length: float,
    rate: float,
    width: int,
    height: int,
    *,
    time_limit: float = media_tools.TOOL_TIME_LIMIT_SECONDS,
) -> Iterator[tuple[float, np.ndarray]]:
    """(seconds from `start`, height x width uint8 frame) at `rate` frames a second.

    Frame times are those of the span's timeline, the one a filter of a render
    with the same `-ss` and `-t` sees as `t`.
    """
    tool = media_tools.find_tool("ffmpeg")
    if tool is None:
        raise FrameReadError(media_tools.REPAIR_MESSAGE)
    args = [
        tool,
        "-hide_banner",
        "-loglevel",
        "error",
        "-nostdin",
        # Frames no other frame refers to are not decoded: a few frames a
        # second need only the others, at about half the decoding work.
        "-skip_frame",
        "bidir",
        "-ss",
        f"{start:.3f}",
        "-i",
        source,
        "-t",
        f"{length:.3f}",
        "-map",
        "0:v:0",
        "-vf",
        f"fps={rate:g},scale={width}:{height}:flags=area,format=gray",
        "-f",
        "rawvideo",
        "-",
    ]
    process = subprocess.Popen(
        args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True
    )
    assert process.stdout is not None and process.stderr is not None
    stdout, stderr = process.stdout, process.stderr
    errors: list[bytes] = []
    drain = threading.Thread(target=lambda: errors.append(stderr.read()), daemon=True)
    drain.start()
    timed_out = threading.Event()

    def stop() -> None:
        timed_out.set()
        _kill(process)

    timer = threading.Timer(time_limit, stop)
    timer.start()
    size = width * height
    read_all = False
    try:
        index = 0
        while len(data := stdout.read(size)) == size:
            yield index / rate, np.frombuffer(data, dtype=np.uint8).reshape(height, width)
            index += 1
        read_all = True
    finally:
        # A reader that stops early ends ffmpeg; one that read everything lets
        # it finish (the timer still stops it).
        if not read_all:
            _kill(process)
        process.wait()
        timer.cancel()
        drain.join()
        stdout.close()
        stderr.close()
    if timed_out.is_set():
        raise FrameReadError(f"Command failed: {tool}: stopped after {int(time_limit)} seconds.")
    if process.returncode != 0:
        tail = b"".join(errors).decode("utf-8", errors="replace")[-ERROR_TAIL:]
        raise FrameReadError(f"Command failed: {tool}: {tail}")
