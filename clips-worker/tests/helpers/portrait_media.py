"""Talk footage made from real photographs of people that ship in packages:
scikit-image's astronaut (frontal) and cameraman (near-profile, looking
right), and matplotlib's portrait of Grace Hopper (frontal, with glasses).
Each is cut to head and shoulders with the face in the middle of the cut-out,
laid over a grey pattern (or a mid-grey wall for wide shots), and a speaking
person's mouth opens and closes. The scene can be dimmed and given sensor
noise, and can cut to a new shot. Small and short: the framing analysis
reads 480-pixel frames, so sources of 640 pixels or less show what it sees.
"""

from __future__ import annotations

import importlib.resources
import random
import subprocess
from collections.abc import Callable
from dataclasses import dataclass, field
from functools import cache
from pathlib import Path

import cv2
import numpy as np
from skimage import data

from face_media import never, pattern


@dataclass(frozen=True)
class Photo:
    """A photograph's head-and-shoulders cut-out (rows, columns), the face's
    height as a share of the cut-out's, and its mouth (centre x, centre y,
    half width, as shares of the cut-out)."""

    load: Callable[[], np.ndarray]
    rows: slice
    columns: slice
    face_share: float
    mouth: tuple[float, float, float]


def _grace_hopper() -> np.ndarray:
    path = importlib.resources.files("matplotlib") / "mpl-data/sample_data/grace_hopper.jpg"
    return cv2.cvtColor(cv2.imread(str(path)), cv2.COLOR_BGR2RGB)


def _cameraman() -> np.ndarray:
    return cv2.cvtColor(data.camera(), cv2.COLOR_GRAY2RGB)


PHOTOS = {
    "astronaut": Photo(data.astronaut, slice(10, 230), slice(130, 320), 0.55, (0.49, 0.61, 0.12)),
    "glasses": Photo(_grace_hopper, slice(20, 460), slice(95, 435), 0.48, (0.50, 0.58, 0.09)),
    "profile": Photo(_cameraman, slice(55, 330), slice(105, 325), 0.36, (0.54, 0.40, 0.04)),
}


@cache
def cutout(name: str, face_height: int) -> np.ndarray:
    """The photograph's cut-out scaled so that its face is `face_height` pixels tall."""
    photo = PHOTOS[name]
    image = photo.load()[photo.rows, photo.columns]
    height = round(face_height / photo.face_share)
    width = round(image.shape[1] * height / image.shape[0])
    return cv2.resize(image, (width, height), interpolation=cv2.INTER_AREA)


@dataclass(frozen=True)
class Sitter:
    """One person: which photograph, where its face is (a share of the frame
    width, at t seconds), how tall the face is (a share of the frame height),
    when they speak, and how brightly they are lit (below 1: in shadow, in
    front of a scene lit as it is)."""

    photo: str
    x: Callable[[float], float]
    face: float = 0.3
    speaking: Callable[[float], bool] = field(default=never)
    light: float = 1.0


def _place(frame: np.ndarray, sitter: Sitter, t: float, opening: float) -> None:
    height, width = frame.shape[:2]
    image = cutout(sitter.photo, round(sitter.face * height)).copy()
    if sitter.light != 1.0:
        image = (image.astype(np.float32) * sitter.light).astype(np.uint8)
    h, w = image.shape[:2]
    if opening > 0:
        mx, my, half = PHOTOS[sitter.photo].mouth
        axes = (max(1, round(half * w)), max(1, round(0.03 * h * opening)))
        cv2.ellipse(image, (round(mx * w), round(my * h)), axes, 0, 0, 360, (60, 18, 22), -1)
    left = round(sitter.x(t) * width - w / 2)
    top = max(0, round(height * 0.42 - PHOTOS[sitter.photo].mouth[1] * h))  # the mouth a little above the middle
    rows = min(h, height - top)
    a, b = max(0, left), min(width, left + w)
    if a < b:
        frame[top : top + rows, a:b] = image[:rows, a - left : b - left]


def portrait_video(
    path: Path,
    sitters: list[Sitter],
    seconds: float,
    *,
    size: tuple[int, int] = (640, 360),
    rate: int = 10,
    light: float = 1.0,
    noise: float = 0.0,
    wall: bool = False,
    cut_at: float | None = None,
) -> Path:
    """A silent video of the sitters; `light` scales the brightness, `noise`
    is the spread of fresh grey noise in every frame, `wall` puts them in
    front of a plain wall instead of the pattern, and after `cut_at` the
    background turns negative, the way a new shot looks."""
    width, height = size
    mouths = random.Random(34)
    grain = np.random.default_rng(34)
    command = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24"]
    command += ["-s", f"{width}x{height}", "-r", str(rate), "-i", "-", "-t", f"{seconds}"]
    command += ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-an", str(path)]
    encoder = subprocess.Popen(command, stdin=subprocess.PIPE)
    assert encoder.stdin is not None
    for n in range(round(seconds * rate)):
        t = n / rate
        negative = cut_at is not None and t >= cut_at
        if wall:
            frame = np.full((height, width, 3), 60 if negative else 150, np.uint8)
        else:
            frame = pattern(width, height, inverted=negative)
        for sitter in sitters:
            _place(frame, sitter, t, mouths.choice((0.0, 0.5, 1.0)) if sitter.speaking(t) else 0.0)
        picture = frame.astype(np.float32) * light
        if noise:
            picture += grain.normal(0, noise, (height, width, 1))
        encoder.stdin.write(np.clip(picture, 0, 255).astype(np.uint8).tobytes())
    encoder.stdin.close()
    assert encoder.wait() == 0
    return path
