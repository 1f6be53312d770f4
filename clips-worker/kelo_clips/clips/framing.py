"""Reframing landscape footage for the vertical clip: the crop follows the speaker.

The clip's span is sampled a few times a second. Faces are found in every
sample and linked into tracks over time; one track is followed: with several
people, the one whose mouth moves while the transcript has someone speaking,
held for at least a second and a half; otherwise the most persistent and
largest face. The followed positions become a calm camera path (a dead zone,
smoothing, a limited panning speed, jumps only where the footage itself cuts)
that drives the x of the render's crop as a piecewise-linear expression of
the frame time, so the render stays one FFmpeg pass.

Positions are fractions of the source width; camera settings are in crop
widths, so they mean the same on screen whatever the source's size.
"""

from __future__ import annotations

import logging
import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import cv2
import numpy as np

from kelo_clips.media import frames as media_frames
from kelo_clips.media.transcript import Word

SPEAKER = "speaker"
CENTRE = "centre"
FRAMINGS = (SPEAKER, CENTRE)

OUTPUT_ASPECT = 9 / 16
# A crop this close to the whole width leaves nothing to follow.
MIN_SLACK = 0.02

# Sampling: analysed frames a second and the width they are scaled to.
SAMPLE_RATE = 5.0
ANALYSIS_WIDTH = 480
# A search of the whole frame at least this often; in between, only around
# the faces already seen (NEAR_MARGIN face sizes either side of them).
FULL_SEARCH_SECONDS = 1.0
NEAR_MARGIN = 1.0
CASCADE = "haarcascade_frontalface_default.xml"
DETECT_SCALE_STEP = 1.1
DETECT_NEIGHBOURS = 5
# Smallest face looked for, as a share of the analysed frame's height.
MIN_FACE_SHARE_OF_HEIGHT = 1 / 13
# Fewer sampled frames with a followed face than this share: the centre crop.
MIN_FACE_COVERAGE = 0.5

# A new shot: the mean grey difference of two samples' thumbnails above this.
SCENE_CUT_LEVEL = 30.0
THUMBNAIL = (48, 27)

# Tracks: a face links to a track whose last face is within this many face
# widths and of a similar size; gaps up to MAX_GAP_SECONDS are bridged.
LINK_DISTANCE = 0.6
LINK_SIZE_RATIO = 1.6
MAX_GAP_SECONDS = 1.0
MIN_TRACK_SECONDS = 0.6

# Speaker choice: mouth motion (mean grey change of the mouth region, less
# that of the eyes region, between two samples) while a word is spoken within
# SPEECH_MARGIN, averaged over EVIDENCE_SECONDS either side.
SPEECH_MARGIN = 0.3
EVIDENCE_SECONDS = 1.0
MIN_MOUTH_MOTION = 1.5
SWITCH_MARGIN = 1.3
HOLD_SECONDS = 1.5
MOUTH_REGION = (0.25, 0.62, 0.75, 0.95)  # left, top, right, bottom within the face box
EYES_REGION = (0.15, 0.20, 0.85, 0.45)
PATCH = (24, 12)

# Camera, in crop widths and seconds.
DEAD_ZONE = 0.06
MAX_PAN = 0.75
MEDIAN_SECONDS = 1.0
SMOOTHING_SECONDS = 0.4
EASING_SECONDS = 0.25
PATH_TOLERANCE = 0.003

log = logging.getLogger("kelo.clips")


@dataclass(frozen=True)
class CropPlan:
    """How a clip is framed: `framing` is what was used; `x` drives the crop's
    left edge (an FFmpeg expression over `t`), None for the centre crop."""

    framing: str
    x: str | None = None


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


# ---------------------------------------------------------------- sampling


@dataclass
class Face:
    """One detected face in one sample, in analysis pixels."""

    cx: float
    cy: float
    size: float
    mouth: np.ndarray
    eyes: np.ndarray


@dataclass
class Sample:
    time: float
    faces: list[Face]
    cut: bool = False


def _patch(frame: np.ndarray, box: tuple[int, int, int, int], region: tuple[float, float, float, float]) -> np.ndarray:
    x, y, w, h = box
    left, top, right, bottom = region
    part = frame[int(y + top * h) : int(y + bottom * h), int(x + left * w) : int(x + right * w)]
    if part.size == 0:
        return np.zeros((PATCH[1], PATCH[0]), np.float32)
    return cv2.resize(part, PATCH, interpolation=cv2.INTER_AREA).astype(np.float32)


def _same_face(a: Face, b: Face) -> bool:
    return math.hypot(a.cx - b.cx, a.cy - b.cy) < 0.5 * max(a.size, b.size)


class FaceFinder:
    """Frontal faces by the cascade that ships inside OpenCV's package.

    A whole-frame search is the costly part, so between full searches only
    the neighbourhood of faces seen shortly before is searched.
    """

    def __init__(self, frame_height: int) -> None:
        self._cascade = cv2.CascadeClassifier(str(Path(cv2.data.haarcascades) / CASCADE))
        if self._cascade.empty():
            raise RuntimeError("The face detector's model is missing from the OpenCV package.")
        self._min_side = max(20, round(frame_height * MIN_FACE_SHARE_OF_HEIGHT))

    def _detect(self, image: np.ndarray, low: int, high: int) -> list[tuple[int, int, int, int]]:
        if min(image.shape) < low:
            return []
        boxes = self._cascade.detectMultiScale(
            image,
            scaleFactor=DETECT_SCALE_STEP,
            minNeighbors=DETECT_NEIGHBOURS,
            minSize=(low, low),
            maxSize=(high, high),
        )
        return [tuple(int(v) for v in b) for b in boxes]  # type: ignore[misc]

    def faces(self, frame: np.ndarray, near: Sequence[Face] | None = None) -> list[Face]:
        """Faces in the frame; with `near`, only around those faces."""
        levelled = cv2.equalizeHist(frame)
        height, width = frame.shape
        boxes: list[tuple[int, int, int, int]] = []
        if near is None:
            boxes = self._detect(levelled, self._min_side, min(height, width))
        else:
            for face in near:
                reach = face.size * (0.5 + NEAR_MARGIN)
                left, top = max(0, int(face.cx - reach)), max(0, int(face.cy - reach))
                right, bottom = min(width, int(face.cx + reach)), min(height, int(face.cy + reach))
                low = max(self._min_side, int(face.size / LINK_SIZE_RATIO))
                high = int(face.size * LINK_SIZE_RATIO) + 1
                for x, y, w, h in self._detect(levelled[top:bottom, left:right], low, high):
                    boxes.append((x + left, y + top, w, h))
        found: list[Face] = []
        for box in boxes:
            x, y, w, h = box
            face = Face(
                x + w / 2, y + h / 2, float(w), _patch(frame, box, MOUTH_REGION), _patch(frame, box, EYES_REGION)
            )
            if not any(_same_face(face, other) for other in found):
                found.append(face)
        return found


def analysis_size(width: int, height: int) -> tuple[int, int]:
    aw = min(ANALYSIS_WIDTH, width) // 2 * 2
    ah = max(2, round(aw * height / width / 2) * 2)
    return aw, ah


def sample_span(source: Path, start: float, length: float, size: tuple[int, int]) -> list[Sample]:
    """Faces and shot changes at SAMPLE_RATE over the span."""
    aw, ah = size
    finder = FaceFinder(ah)
    full_every = max(1, round(FULL_SEARCH_SECONDS * SAMPLE_RATE))
    max_gap = max(1, round(MAX_GAP_SECONDS * SAMPLE_RATE))
    samples: list[Sample] = []
    previous: np.ndarray | None = None
    recent: list[tuple[int, Face]] = []
    for k, (time, frame) in enumerate(media_frames.grey_frames(str(source), start, length, SAMPLE_RATE, aw, ah)):
        thumb = cv2.resize(frame, THUMBNAIL, interpolation=cv2.INTER_AREA).astype(np.float32)
        cut = previous is not None and float(np.mean(np.abs(thumb - previous))) > SCENE_CUT_LEVEL
        previous = thumb
        if cut:
            recent = []
        full = cut or k % full_every == 0
        faces = finder.faces(frame, None if full else [f for _, f in recent])
        # The latest sighting of each face seen within the bridged gap.
        recent = [(k, f) for f in faces] + [
            (j, f) for j, f in recent if k - j < max_gap and not any(_same_face(f, g) for g in faces)
        ]
        samples.append(Sample(time, faces, cut))
    return samples


# ---------------------------------------------------------------- tracks


@dataclass
class Track:
    """One face followed through consecutive samples of one shot."""

    hits: dict[int, Face] = field(default_factory=dict)

    @property
    def first(self) -> int:
        return min(self.hits)

    @property
    def last(self) -> int:
        return max(self.hits)


def link_tracks(samples: Sequence[Sample], rate: float = SAMPLE_RATE) -> list[Track]:
    """Faces linked over time; tracks never run across a shot change and
    tracks shorter than MIN_TRACK_SECONDS (passing false detections) are dropped."""
    max_gap = max(1, round(MAX_GAP_SECONDS * rate))
    done: list[Track] = []
    open_tracks: list[Track] = []
    for k, sample in enumerate(samples):
        if sample.cut:
            done += open_tracks
            open_tracks = []
        live = [t for t in open_tracks if k - t.last <= max_gap]
        done += [t for t in open_tracks if k - t.last > max_gap]
        pairs = []
        for ti, track in enumerate(live):
            last = track.hits[track.last]
            for fi, face in enumerate(sample.faces):
                ratio = max(face.size, last.size) / min(face.size, last.size)
                distance = math.hypot(face.cx - last.cx, face.cy - last.cy) / max(face.size, last.size)
                if ratio <= LINK_SIZE_RATIO and distance <= LINK_DISTANCE:
                    pairs.append((distance, ti, fi))
        used_tracks: set[int] = set()
        used_faces: set[int] = set()
        for _, ti, fi in sorted(pairs):
            if ti in used_tracks or fi in used_faces:
                continue
            live[ti].hits[k] = sample.faces[fi]
            used_tracks.add(ti)
            used_faces.add(fi)
        for fi, face in enumerate(sample.faces):
            if fi not in used_faces:
                live.append(Track({k: face}))
        open_tracks = live
    done += open_tracks
    min_hits = max(2, round(MIN_TRACK_SECONDS * rate))
    return [t for t in done if len(t.hits) >= min_hits]


@dataclass(frozen=True)
class TrackSeries:
    """A track seen per sample: where it is (None outside its span), how much
    its mouth moved since the sample before (None when not seen in both) and
    how prominent it is over the whole span."""

    x: list[float | None]
    mouth_motion: list[float | None]
    prominence: float

    def present(self, k: int) -> bool:
        return self.x[k] is not None


def _motion(a: Face, b: Face) -> float:
    mouth = float(np.mean(np.abs(a.mouth - b.mouth)))
    eyes = float(np.mean(np.abs(a.eyes - b.eyes)))
    return max(0.0, mouth - eyes)


def track_series(track: Track, count: int, frame_width: int) -> TrackSeries:
    xs: list[float | None] = [None] * count
    keys = sorted(track.hits)
    for a, b in zip(keys, keys[1:] + [keys[-1]], strict=True):
        xa, xb = track.hits[a].cx, track.hits[b].cx
        for k in range(a, b + 1):
            share = 0.0 if b == a else (k - a) / (b - a)
            xs[k] = (xa + (xb - xa) * share) / frame_width
    motion: list[float | None] = [None] * count
    for k in keys:
        if k - 1 in track.hits:
            motion[k] = _motion(track.hits[k], track.hits[k - 1])
    sizes = [f.size for f in track.hits.values()]
    return TrackSeries(xs, motion, len(sizes) * float(np.mean(sizes)) ** 2)


def speech_flags(words: Sequence[Word], start: float, count: int, rate: float = SAMPLE_RATE) -> list[bool]:
    """Whether someone is speaking (a word within SPEECH_MARGIN) at each sample."""
    flags = [False] * count
    for word in words:
        first = math.ceil((word.start - SPEECH_MARGIN - start) * rate)
        last = math.floor((word.end + SPEECH_MARGIN - start) * rate)
        for k in range(max(0, first), min(count - 1, last) + 1):
            flags[k] = True
    return flags


def _evidence(series: TrackSeries, speech: Sequence[bool], k: int, half: int) -> float:
    values = [
        m
        for j in range(max(0, k - half), min(len(speech), k + half + 1))
        if speech[j] and (m := series.mouth_motion[j]) is not None
    ]
    return float(np.mean(values)) if values else 0.0


def choose_speaker(
    tracks: Sequence[TrackSeries], speech: Sequence[bool], rate: float = SAMPLE_RATE
) -> list[int | None]:
    """The followed track at each sample (None when no face is there).

    The speaker is the face whose mouth moves clearly more than the others'
    while someone speaks; without such a difference the current face stays,
    or the most prominent one is taken. A choice is held at least
    HOLD_SECONDS unless its face leaves the picture.
    """
    hold = round(HOLD_SECONDS * rate)
    half = round(EVIDENCE_SECONDS * rate)
    chosen: list[int | None] = []
    current: int | None = None
    since = 0
    for k in range(len(speech)):
        present = [i for i, t in enumerate(tracks) if t.present(k)]
        if not present:
            chosen.append(None)
            continue
        pick = current if current in present else max(present, key=lambda i: tracks[i].prominence)
        if len(present) > 1:
            ranked = sorted(present, key=lambda i: _evidence(tracks[i], speech, k, half), reverse=True)
            top = _evidence(tracks[ranked[0]], speech, k, half)
            runner_up = _evidence(tracks[ranked[1]], speech, k, half)
            if top >= MIN_MOUTH_MOTION and top > runner_up * SWITCH_MARGIN:
                pick = ranked[0]
        if pick != current and (current not in present or k - since >= hold):
            current, since = pick, k
        chosen.append(current)
    return chosen


# ---------------------------------------------------------------- camera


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


def camera_path(
    targets: Sequence[float | None], cuts: Sequence[bool], crop: float, rate: float = SAMPLE_RATE
) -> list[float]:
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


def crop_expression(path: Sequence[float], cuts: Sequence[bool], crop: float, rate: float = SAMPLE_RATE) -> str:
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


# ---------------------------------------------------------------- the plan


@dataclass(frozen=True)
class Analysis:
    """What the span's analysis found: per-sample shot changes, the followed
    face's positions and the share of samples that have one."""

    cuts: list[bool]
    targets: list[float | None]

    @property
    def coverage(self) -> float:
        return sum(t is not None for t in self.targets) / max(1, len(self.targets))


def analyse(samples: Sequence[Sample], words: Sequence[Word], start: float, frame_width: int) -> Analysis:
    tracks = [track_series(t, len(samples), frame_width) for t in link_tracks(samples)]
    chosen = choose_speaker(tracks, speech_flags(words, start, len(samples)))
    targets = [None if c is None else tracks[c].x[k] for k, c in enumerate(chosen)]
    return Analysis([s.cut for s in samples], targets)


def plan_crop(
    source: Path, start: float, length: float, size: tuple[int, int] | None, words: Sequence[Word]
) -> CropPlan:
    """The speaker-following crop for one clip, or the centre crop when the
    source is not wider than the output, cannot be analysed, or shows no face
    for most of the clip."""
    crop = crop_share(*size) if size else None
    if crop is None:
        return CENTRE_PLAN
    analysis_frame = analysis_size(*size)
    try:
        samples = sample_span(source, start, length, analysis_frame)
    except (media_frames.FrameReadError, RuntimeError, cv2.error) as exc:
        log.warning("framing analysis of %s at %.1f s failed: %s", source.name, start, exc)
        return CENTRE_PLAN
    found = analyse(samples, words, start, analysis_frame[0])
    if not samples or found.coverage < MIN_FACE_COVERAGE:
        return CENTRE_PLAN
    path = camera_path(found.targets, found.cuts, crop)
    return CropPlan(SPEAKER, crop_expression(path, found.cuts, crop))
