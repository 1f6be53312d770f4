"""The camera: a followed face's positions turned into a crop path a viewer
finds calm, and that path written as the render's crop expression.

A dead zone keeps the camera still while the face sways; smoothing removes
jitter; the panning speed is limited and starts and stops are eased; the
camera jumps only where the footage itself cuts; the crop stays inside the
frame. Positions are fractions of the source width, settings are in crop
widths, so they mean the same on screen whatever the source's size.
"""

from __future__ import annotations

import math
from collections.abc import Sequence

import numpy as np

# The face may move this far either side of the camera before it follows.
DEAD_ZONE = 0.06
# The fastest pan, in crop widths a second.
MAX_PAN = 0.75
# Positions: a running median over MEDIAN_SECONDS drops stray detections, a
# Gaussian of SMOOTHING_SECONDS removes jitter; EASING_SECONDS rounds off the
# starts and stops of the pans.
MEDIAN_SECONDS = 1.0
SMOOTHING_SECONDS = 0.4
EASING_SECONDS = 0.25
# The expression's straight segments stay this close to the path.
PATH_TOLERANCE = 0.003


def _padded(values: np.ndarray, half: int) -> np.ndarray:
    return np.pad(values, half, mode="edge")


def _median(values: np.ndarray, half: int) -> np.ndarray:
    if half < 1 or len(values) < 2:
        return values
    windows = np.lib.stride_tricks.sliding_window_view(_padded(values, half), 2 * half + 1)
    return np.median(windows, axis=1)


def _gaussian(values: np.ndarray, sigma: float) -> np.ndarray:
    half = math.ceil(3 * sigma)
    if half < 1 or len(values) < 2:
        return values
    kernel = np.exp(-0.5 * (np.arange(-half, half + 1) / sigma) ** 2)
    return np.convolve(_padded(values, half), kernel / kernel.sum(), mode="valid")


def _shot_path(targets: np.ndarray, rate: float, crop: float) -> np.ndarray:
    low, high = crop / 2, 1 - crop / 2
    smooth = _gaussian(_median(targets, round(MEDIAN_SECONDS * rate / 2)), SMOOTHING_SECONDS * rate)
    # Dead zone: the camera stays still while the face moves within it and is
    # pushed along by the face at its edge (a face near the frame's edge
    # pushes the crop all the way there).
    zone = DEAD_ZONE * crop
    held = np.empty_like(smooth)
    position = float(smooth[0])
    for k, target in enumerate(smooth):
        if target > position + zone:
            position = float(target) - zone
        elif target < position - zone:
            position = float(target) + zone
        held[k] = position
    held = np.clip(held, low, high)
    # Limited panning speed, then eased starts and stops.
    step = MAX_PAN * crop / rate
    for k in range(1, len(held)):
        held[k] = min(max(held[k], held[k - 1] - step), held[k - 1] + step)
    return np.clip(_gaussian(held, EASING_SECONDS * rate), low, high)


def camera_path(targets: Sequence[float | None], cuts: Sequence[bool], crop: float, rate: float) -> list[float]:
    """The crop's centre at each sample. `targets` are the followed face's
    positions (None: not seen); `cuts[k]` starts a new shot at sample k, the
    only place where the camera jumps. A shot without any face is centred."""
    path: list[float] = []
    starts = [0] + [k for k in range(1, len(targets)) if cuts[k]] + [len(targets)]
    for a, b in zip(starts, starts[1:], strict=False):
        shot = list(targets[a:b])
        known = [k for k, v in enumerate(shot) if v is not None]
        if not known:
            path += [0.5] * len(shot)
            continue
        filled = []
        last = shot[known[0]]
        for value in shot:
            last = value if value is not None else last
            filled.append(last)
        path += [float(v) for v in _shot_path(np.array(filled, dtype=np.float64), rate, crop)]
    return path


def _simplify(points: list[tuple[float, float]], tolerance: float) -> list[tuple[float, float]]:
    """The fewest points whose straight segments stay within `tolerance` of all points."""
    if len(points) <= 2:
        return points
    keep = {0, len(points) - 1}
    stack = [(0, len(points) - 1)]
    while stack:
        a, b = stack.pop()
        (ta, va), (tb, vb) = points[a], points[b]
        worst, worst_k = tolerance, -1
        for k in range(a + 1, b):
            t, v = points[k]
            error = abs(v - (va + (vb - va) * (t - ta) / (tb - ta)))
            if error > worst:
                worst, worst_k = error, k
        if worst_k >= 0:
            keep.add(worst_k)
            stack += [(a, worst_k), (worst_k, b)]
    return [points[k] for k in sorted(keep)]


def crop_expression(path: Sequence[float], cuts: Sequence[bool], crop: float, rate: float) -> str:
    """The crop's left edge over `t` for a centre path sampled at `rate`:
    straight segments between the kept points, a step at each shot change
    (half way between the samples either side of it)."""
    starts = [0] + [k for k in range(1, len(path)) if cuts[k]] + [len(path)]
    shots = []
    for a, b in zip(starts, starts[1:], strict=False):
        points = [(k / rate, round(path[k], 6)) for k in range(a, b)]
        shots.append(_simplify(points, PATH_TOLERANCE * crop))
    terms = [f"{shots[0][0][1]:.6f}"]
    for i, shot in enumerate(shots):
        if i > 0:
            jump = shot[0][1] - shots[i - 1][-1][1]
            at = shot[0][0] - 0.5 / rate
            if jump:
                terms.append(f"{jump:+.6f}*gte(t,{at:.3f})")
        for (t0, v0), (t1, v1) in zip(shot, shot[1:], strict=False):
            if v1 != v0:
                terms.append(f"{v1 - v0:+.6f}*clip((t-{t0:.3f})/{t1 - t0:.3f},0,1)")
    return f"clip(iw*({''.join(terms)})-ow/2,0,iw-ow)"
