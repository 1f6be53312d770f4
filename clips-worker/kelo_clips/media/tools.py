"""Finding and running the video tools (ffmpeg and ffprobe).

Each tool is looked for, first match wins: in `KELO_MEDIA_TOOLS`; where the
desktop program provisions the video engine
(`$XDG_DATA_HOME/KELO/Media/ffmpeg-9.0.2/bin`, else under
`~/.local/share`); then on the search path. The engine is ready when both
are found.
"""

from __future__ import annotations

import json
import math
import os
import shutil
import signal
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Any

TOOL_NAMES = ("ffmpeg", "ffprobe")
ENGINE_FOLDER = ("KELO", "Media", "ffmpeg-9.0.2", "bin")
TOOL_TIME_LIMIT_SECONDS = 3600
ERROR_TAIL = 1400

READY_MESSAGE = "Video engine ready"
REPAIR_MESSAGE = "Video tools need repair. Choose Repair video tools in KELO."


class MediaToolError(Exception):
    """A failed tool run; the text is for the user."""

    def __init__(self, message: str, stderr: str = "") -> None:
        super().__init__(message)
        self.stderr = stderr


def _absolute_env_dir(name: str) -> Path | None:
    value = os.environ.get(name, "")
    return Path(value) if value and os.path.isabs(value) else None


def _search_dirs() -> list[Path]:
    dirs: list[Path] = []
    configured = _absolute_env_dir("KELO_MEDIA_TOOLS")
    if configured:
        dirs.append(configured)
    data_home = _absolute_env_dir("XDG_DATA_HOME") or Path.home() / ".local" / "share"
    dirs.append(data_home.joinpath(*ENGINE_FOLDER))
    return dirs


def _executable(path: Path) -> bool:
    return path.is_file() and os.access(path, os.X_OK)


def find_tool(name: str) -> str | None:
    for folder in _search_dirs():
        candidate = folder / name
        if _executable(candidate):
            return str(candidate)
    return shutil.which(name)


def find_tools() -> dict[str, str] | None:
    found = {name: find_tool(name) for name in TOOL_NAMES}
    if any(path is None for path in found.values()):
        return None
    return {name: path for name, path in found.items() if path}


def engine_ready() -> bool:
    return find_tools() is not None


def media_status() -> dict[str, Any]:
    ready = engine_ready()
    return {"ready": ready, "message": READY_MESSAGE if ready else REPAIR_MESSAGE}


@dataclass(frozen=True)
class ToolResult:
    stdout: str
    stderr: str


def _kill_group(process: subprocess.Popen[bytes]) -> None:
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.communicate()


def run_tool(args: list[str], *, cwd: Path | None = None, time_limit: float = TOOL_TIME_LIMIT_SECONDS) -> ToolResult:
    """Run `ffmpeg ...` or `ffprobe ...` with the resolved tool.

    The child has no terminal, reads /dev/null and runs in its own process
    group, which is killed when the time limit passes.
    """
    tool = find_tool(args[0])
    if tool is None:
        raise MediaToolError(REPAIR_MESSAGE)
    process = subprocess.Popen(
        [tool, *args[1:]],
        cwd=cwd,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        start_new_session=True,
    )
    try:
        out, err = process.communicate(timeout=time_limit)
    except subprocess.TimeoutExpired:
        _kill_group(process)
        raise MediaToolError(f"Command failed: {tool}: stopped after {int(time_limit)} seconds.") from None
    except BaseException:
        _kill_group(process)
        raise
    stdout = out.decode("utf-8", errors="replace")
    stderr = err.decode("utf-8", errors="replace")
    if process.returncode != 0:
        raise MediaToolError(f"Command failed: {tool}: {stderr[-ERROR_TAIL:]}", stderr)
    return ToolResult(stdout, stderr)


def _seconds(value: Any) -> float:
    """A length in seconds from ffprobe: a number, or a clock text ("01:02:03.5")."""
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return float(value)
    if not isinstance(value, str):
        return 0.0
    total = 0.0
    try:
        for part in value.strip().split(":"):
            total = total * 60 + float(part)
    except ValueError:
        return 0.0
    return total if math.isfinite(total) else 0.0


def _read_to_end(source: Path) -> float:
    """The time reached by reading every packet once without decoding (-c copy to null)."""
    try:
        result = run_tool(
            [
                "ffmpeg",
                "-hide_banner",
                "-nostats",
                "-loglevel",
                "error",
                "-i",
                str(source),
                "-c",
                "copy",
                "-f",
                "null",
                "-progress",
                "pipe:1",
                os.devnull,
            ]
        )
    except MediaToolError:
        return 0.0
    reached = 0.0
    for line in result.stdout.splitlines():
        key, _, value = line.partition("=")
        if key == "out_time_us":
            try:
                reached = max(reached, int(value) / 1_000_000)
            except ValueError:
                continue
    return reached


def source_duration(source: Path, info: dict[str, Any]) -> float:
    """The source's length in seconds: the container's, else its first video
    stream's, else the time reached by reading it to the end. Files written as
    a stream (browser and screen recordings) carry no length in their header."""
    container = info.get("format")
    if isinstance(container, dict) and (seconds := _seconds(container.get("duration"))) > 0:
        return seconds
    streams = info.get("streams")
    video = next((s for s in streams or [] if isinstance(s, dict) and s.get("codec_type") == "video"), None)
    if video is not None:
        tags = video.get("tags")
        for value in (video.get("duration"), tags.get("DURATION") if isinstance(tags, dict) else None):
            if (seconds := _seconds(value)) > 0:
                return seconds
    return _read_to_end(source)


# How much of a source's end is read to find where its packets really end.
TAIL_SECONDS = 10.0
# A file whose packets end this close to its header's length is whole.
HEADER_SLACK = 0.5
# A rendered clip's streams may differ from the asked length by this many frames.
CLIP_FRAMES_TOLERANCE = 2
FALLBACK_FRAME_RATE = 25.0


def _kinds(info: dict[str, Any]) -> dict[int, str]:
    """Stream index → "video" or "audio", for the streams a clip is made of."""
    kinds: dict[int, str] = {}
    for stream in info.get("streams") or []:
        if isinstance(stream, dict) and stream.get("codec_type") in ("video", "audio"):
            index = stream.get("index")
            if isinstance(index, int):
                kinds[index] = stream["codec_type"]
    return kinds


def _packet_ends(source: Path, kinds: dict[int, str], interval: str | None) -> dict[str, float]:
    """Per kind, the latest time a packet of it ends, reading the packets (not
    decoding them) of `interval` (ffprobe's -read_intervals), else of the file."""
    args = ["ffprobe", "-v", "quiet"]
    if interval is not None:
        args += ["-read_intervals", interval]
    args += ["-show_entries", "packet=stream_index,pts_time,dts_time,duration_time", "-of", "csv=p=0", str(source)]
    try:
        result = run_tool(args)
    except MediaToolError as exc:
        if str(exc) == REPAIR_MESSAGE:
            raise
        return {}
    ends: dict[str, float] = {}
    for line in result.stdout.splitlines():
        fields = line.split(",")
        if len(fields) < 4:
            continue
        try:
            kind = kinds.get(int(fields[0]))
        except ValueError:
            continue
        at = _seconds(fields[1]) or _seconds(fields[2])
        if kind is None or not at > 0:
            continue
        ends[kind] = max(ends.get(kind, 0.0), at + _seconds(fields[3]))
    return ends


def playable_duration(source: Path, info: dict[str, Any], duration: float) -> float:
    """How much of the source can be played: `duration` (from its header), or
    less where the file ends before what its header announces (a cut-off
    copy): where the last packet of its video and audio streams ends. Only
    when the last seconds lack a packet of some stream is the whole file
    read; 0 when some stream has no packet at all."""
    kinds = _kinds(info)
    if not kinds or not duration > 0:
        return duration
    tail_start = max(0.0, duration - TAIL_SECONDS)
    ends = _packet_ends(source, kinds, f"{tail_start:.3f}%")
    if set(ends) != set(kinds.values()) or min(ends.values()) <= tail_start:
        ends = _packet_ends(source, kinds, None)
    if set(ends) != set(kinds.values()):
        return 0.0
    playable = max(ends.values())
    return duration if playable >= duration - HEADER_SLACK else playable


def _frame_rate(stream: dict[str, Any]) -> float:
    for name in ("avg_frame_rate", "r_frame_rate"):
        numerator, _, denominator = str(stream.get(name) or "").partition("/")
        try:
            rate = float(numerator) / float(denominator or 1)
        except (ValueError, ZeroDivisionError):
            continue
        if math.isfinite(rate) and rate > 0:
            return rate
    return FALLBACK_FRAME_RATE


def whole_clip(clip: Path, seconds: float) -> bool:
    """Whether a rendered clip has a video and an audio stream, each lasting
    `seconds` to within a frame or two."""
    try:
        info = probe(clip)
    except MediaToolError as exc:
        if str(exc) == REPAIR_MESSAGE:
            raise
        return False
    streams = [s for s in info.get("streams") or [] if isinstance(s, dict)]
    video = next((s for s in streams if s.get("codec_type") == "video"), None)
    audio = next((s for s in streams if s.get("codec_type") == "audio"), None)
    if video is None or audio is None:
        return False
    tolerance = CLIP_FRAMES_TOLERANCE / _frame_rate(video) + 1e-3
    return all(abs(_seconds(s.get("duration")) - seconds) <= tolerance for s in (video, audio))


def probe(source: Path) -> dict[str, Any]:
    result = run_tool(["ffprobe", "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", str(source)])
    try:
        data = json.loads(result.stdout or "{}")
    except json.JSONDecodeError:
        data = {}
    return data if isinstance(data, dict) else {}
