"""Footage with real faces, made on the spot: the portrait photograph that
scikit-image ships, cut to head and shoulders, over a grey test pattern and
encoded by FFmpeg from raw frames sent through a pipe. Each person moves
along a path; a speaking person's mouth opens and closes."""

from __future__ import annotations

import random
import subprocess
from collections.abc import Callable
from dataclasses import dataclass, field
from functools import cache
from pathlib import Path

import cv2
import numpy as np
from skimage import data

# Head and shoulders in the photograph, and the mouth within that cut-out
# (centre and half width as shares of the cut-out).
HEAD = (slice(10, 230), slice(130, 320))
MOUTH = (0.49, 0.61, 0.12)


def still(x: float) -> Callable[[float], float]:
    return lambda _t: x


def glide(x0: float, x1: float, begin: float, end: float) -> Callable[[float], float]:
    """From x0 to x1 at an even speed between `begin` and `end` seconds."""
    return lambda t: x0 + (x1 - x0) * min(1.0, max(0.0, (t - begin) / (end - begin)))


def always(_t: float) -> bool:
    return True


def never(_t: float) -> bool:
    return False


@dataclass(frozen=True)
class Person:
    x: Callable[[float], float]  # the face's centre, as a share of the frame width, at t seconds
    speaking: Callable[[float], bool] = field(default=never)


@cache
def head(height: int) -> np.ndarray:
    photo = data.astronaut()[HEAD]
    width = round(photo.shape[1] * height / photo.shape[0])
    return cv2.resize(photo, (width, height), interpolation=cv2.INTER_AREA)


def pattern(width: int, height: int, inverted: bool = False) -> np.ndarray:
    """Grey bars under a grid: detail everywhere, no face anywhere."""
    x = np.arange(width)
    bars = (60 + 120 * ((x // 40) % 4) / 3).astype(np.uint8)
    frame = np.repeat(np.tile(bars, (height, 1))[:, :, None], 3, axis=2)
    frame[::24] = 30
    frame[:, ::24] = 30
    return 255 - frame if inverted else frame


def place(frame: np.ndarray, cutout: np.ndarray, centre_x: float, mouth_open: float) -> None:
    h, w = cutout.shape[:2]
    cutout = cutout.copy()
    if mouth_open > 0:
        mx, my, half = MOUTH
        axes = (max(1, round(half * w)), max(1, round(0.035 * h * mouth_open)))
        cv2.ellipse(cutout, (round(mx * w), round(my * h)), axes, 0, 0, 360, (70, 20, 25), -1)
    left = round(centre_x * frame.shape[1] - w / 2)
    top = (frame.shape[0] - h) // 3  # clear of the captions once cropped
    a, b = max(0, left), min(frame.shape[1], left + w)
    if a < b:
        frame[top : top + h, a:b] = cutout[:, a - left : b - left]


def face_video(
    path: Path,
    people: list[Person],
    seconds: float,
    *,
    size: tuple[int, int] = (640, 360),
    rate: int = 10,
    head_height: int = 160,
    cut_at: float | None = None,
    audio: bool = False,
) -> Path:
    """A video of `people` over the pattern; after `cut_at` the pattern turns
    negative, the way a new shot looks. With `audio`, a quiet tone track."""
    width, height = size
    cutout = head(head_height)
    mouths = random.Random(24)
    inputs = ["-f", "rawvideo", "-pix_fmt", "rgb24", "-s", f"{width}x{height}", "-r", str(rate), "-i", "-"]
    sound: list[str] = ["-an"]
    if audio:
        inputs += ["-f", "lavfi", "-i", f"sine=frequency=220:sample_rate=22050:duration={seconds}"]
        sound = ["-c:a", "aac", "-b:a", "48k"]
    command = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *inputs, "-t", f"{seconds}"]
    command += ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", *sound, str(path)]
    encoder = subprocess.Popen(command, stdin=subprocess.PIPE)
    assert encoder.stdin is not None
    for n in range(round(seconds * rate)):
        t = n / rate
        frame = pattern(width, height, inverted=cut_at is not None and t >= cut_at)
        for person in people:
            opening = mouths.choice((0.0, 0.5, 1.0)) if person.speaking(t) else 0.0
            place(frame, cutout, person.x(t), opening)
        encoder.stdin.write(frame.tobytes())
    encoder.stdin.close()
    assert encoder.wait() == 0
    return path


def grey_samples(video: Path, rate: float, width: int, height: int) -> list[np.ndarray]:
    """The video's frames at `rate`, scaled to width x height, in grey."""
    raw = subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", str(video)]
        + ["-vf", f"fps={rate},scale={width}:{height},format=gray", "-f", "rawvideo", "-"],
        check=True,
        capture_output=True,
    ).stdout
    frames = np.frombuffer(raw, dtype=np.uint8)
    return list(frames.reshape(-1, height, width))


def face_centres(frame: np.ndarray) -> list[float]:
    """The horizontal centres of the faces in a grey frame, as shares of its width."""
    cascade = cv2.CascadeClassifier(cv2.data.haarcascades + "haarcascade_frontalface_default.xml")
    boxes = cascade.detectMultiScale(frame, scaleFactor=1.1, minNeighbors=5, minSize=(frame.shape[0] // 10,) * 2)
    return [(x + w / 2) / frame.shape[1] for x, y, w, h in boxes]
