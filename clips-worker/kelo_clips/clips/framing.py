"""Reframing landscape footage for the vertical clip: the crop follows the speaker.

The clip's span is analysed (`face_tracking`: who to follow at each sample),
the followed positions become a calm camera path (`camera`), and the path
drives the x of the render's crop as a piecewise-linear expression of the
frame time, so the render stays one FFmpeg pass. A clip whose speaker
cannot be followed is framed on what was seen in it (the faces, or else the
people standing in it); only a clip in which nothing was seen keeps the
centre crop. The plan says which, and which face detector ran.
"""

from __future__ import annotations

import logging
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from kelo_clips.media.transcript import Word

SPEAKER = "speaker"
SUBJECT = "subject"
CENTRE = "centre"
FRAMINGS = (SPEAKER, CENTRE)

OUTPUT_ASPECT = 9 / 16
# A crop this close to the whole width leaves nothing to follow.
MIN_SLACK = 0.02
# Fewer sampled frames with a followed face than this share: the centre crop.
MIN_FACE_COVERAGE = 0.5

log = logging.getLogger("kelo.clips")


@dataclass(frozen=True)
class CropPlan:
    """How a clip is framed: `framing` is what was used (SPEAKER, SUBJECT or
    CENTRE); `x` drives the crop's left edge (an FFmpeg expression over `t`),
    None for the centre crop; `detector` names the face detector that ran."""

    framing: str
    x: str | None = None
    detector: str | None = None


CENTRE_PLAN = CropPlan(CENTRE)


def rotation(stream: Mapping[str, Any]) -> int:
    """The display rotation of a probed video stream, in degrees."""
    for item in stream.get("side_data_list") or []:
        if isinstance(item, dict) and isinstance(item.get("rotation"), (int, float)):
            return int(item["rotation"])
    try:
        return int(str((stream.get("tags") or {}).get("rotate", 0)))
    except ValueError:
        return 0


def display_size(width: Any, height: Any, degrees: int = 0) -> tuple[int, int] | None:
    """The frame size as decoded frames show it (turned by a quarter rotation)."""
    if not isinstance(width, int) or not isinstance(height, int) or width <= 0 or height <= 0:
        return None
    return (height, width) if abs(degrees) % 180 == 90 else (width, height)


def crop_share(width: int, height: int) -> float | None:
    """The 9:16 crop's width as a share of the source's, or None when the
    source is already as tall as the output (nothing to reframe)."""
    share = height * OUTPUT_ASPECT / width
    return share if share < 1 - MIN_SLACK else None


def plan_crop(
    source: Path, start: float, length: float, size: tuple[int, int] | None, words: Sequence[Word]
) -> CropPlan:
    """The speaker-following crop for one clip; where no speaker can be
    followed, the crop on the faces or people seen; the centre crop when the
    source is not wider than the output, cannot be analysed, or shows nobody."""
    crop = crop_share(*size) if size else None
    if crop is None:
        return CENTRE_PLAN
    # OpenCV and NumPy are loaded by the first clip that is analysed, not by
    # every worker start. An environment set up without them still renders.
    try:
        import cv2
        import numpy as np

        from kelo_clips.clips import camera, face_tracking
        from kelo_clips.media import frames as media_frames
    except ImportError as exc:
        log.warning("framing analysis is unavailable: %s", exc)
        return CENTRE_PLAN

    analysis_frame = face_tracking.analysis_size(*size)
    rate = face_tracking.SAMPLE_RATE
    try:
        sampled = face_tracking.sample_span(source, start, length, analysis_frame)
        found = face_tracking.analyse(sampled.samples, words, start, analysis_frame[0])
        if sampled.samples and found.coverage >= MIN_FACE_COVERAGE:
            path = camera.camera_path(found.targets, found.cuts, crop, rate)
            return CropPlan(SPEAKER, camera.crop_expression(path, found.cuts, crop, rate), sampled.detector)
        if any(x is not None for x in found.seen):
            path = camera.camera_path(found.seen, found.cuts, crop, rate)
            return CropPlan(SUBJECT, camera.crop_expression(path, found.cuts, crop, rate), sampled.detector)
        people = face_tracking.people_positions(source, start, length, analysis_frame)
    except (media_frames.FrameReadError, RuntimeError, cv2.error) as exc:
        log.warning("framing analysis of %s at %.1f s failed: %s", source.name, start, exc)
        return CENTRE_PLAN
    if people:
        # A still crop on the middle of where people stood.
        path = [float(np.median(people))]
        return CropPlan(SUBJECT, camera.crop_expression(path, [False], crop, rate), sampled.detector)
    return CropPlan(CENTRE, None, sampled.detector)
