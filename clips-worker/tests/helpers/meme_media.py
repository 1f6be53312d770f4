"""Tiny meme sources made on the spot with FFmpeg's test sources."""

from __future__ import annotations

import json
import subprocess
from pathlib import Path
from typing import Any


def _ffmpeg(*args: str) -> None:
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *args], check=True)


def still(path: Path, size: str = "96x64") -> Path:
    _ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={size}:rate=1", "-frames:v", "1", str(path))
    return path


def gif(path: Path, seconds: float = 5, size: str = "80x60") -> Path:
    _ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={size}:rate=10", "-t", str(seconds), str(path))
    return path


def video(path: Path, seconds: float = 3, audio: bool = True, size: str = "96x64") -> Path:
    args = ["-f", "lavfi", "-i", f"testsrc2=size={size}:rate=15"]
    if audio:
        args += ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050"]
    _ffmpeg(*args, "-t", str(seconds), "-pix_fmt", "yuv420p", str(path))
    return path


def probe(path: Path) -> dict[str, Any]:
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", str(path)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return json.loads(out)


def video_size(path: Path) -> tuple[int, int]:
    stream = next(s for s in probe(path)["streams"] if s["codec_type"] == "video")
    return stream["width"], stream["height"]


def duration(path: Path) -> float:
    return float(probe(path)["format"]["duration"])
