"""Who to follow in a clip: faces sampled a few times a second, linked into
tracks over time, and the track chosen as the speaker at each sample.

With several people the speaker is the face whose mouth moves while the
transcript has someone speaking, held for at least a second and a half;
otherwise the most persistent and largest face. Positions are fractions of
the source width.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path

import cv2
import numpy as np

from kelo_clips.media import frames as media_frames
from kelo_clips.media.transcript import Word

# Sampling: analysed frames a second and the width they are scaled to.
SAMPLE_RATE = 5.0
ANALYSIS_WIDTH = 480
# A search of the whole frame at least this often; in between, only around
# the faces already seen: NEAR_MARGIN face sizes either side of them, for a
# face within NEAR_SIZE_RATIO of the size seen, at NEAR_FACE_PIXELS a face.
FULL_SEARCH_SECONDS = 1.0
NEAR_MARGIN = 0.5
NEAR_SIZE_RATIO = 1.3
NEAR_FACE_PIXELS = 64
CASCADE = "haarcascade_frontalface_default.xml"
DETECT_SCALE_STEP = 1.1
DETECT_NEIGHBOURS = 5
# Smallest face looked for, as a share of the analysed frame's height.
MIN_FACE_SHARE_OF_HEIGHT = 1 / 13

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

    def _around(self, levelled: np.ndarray, face: Face) -> list[tuple[int, int, int, int]]:
        """The face near where `face` was: its neighbourhood is scaled so that
        a face of that size is NEAR_FACE_PIXELS wide, which keeps the search
        as cheap for a close-up as for a wide shot."""
        height, width = levelled.shape
        reach = face.size * (0.5 + NEAR_MARGIN)
        left, top = max(0, int(face.cx - reach)), max(0, int(face.cy - reach))
        right, bottom = min(width, int(face.cx + reach)), min(height, int(face.cy + reach))
        scale = min(1.0, NEAR_FACE_PIXELS / face.size)
        region = levelled[top:bottom, left:right]
        if scale < 1:
            size = (max(1, round(region.shape[1] * scale)), max(1, round(region.shape[0] * scale)))
            region = cv2.resize(region, size, interpolation=cv2.INTER_AREA)
        expected = face.size * scale
        low = max(20, int(expected / NEAR_SIZE_RATIO))
        boxes = self._detect(region, low, int(expected * NEAR_SIZE_RATIO) + 1)
        return [
            (round(x / scale) + left, round(y / scale) + top, round(w / scale), round(h / scale))
            for x, y, w, h in boxes
        ]

    def faces(self, frame: np.ndarray, near: Sequence[Face] | None = None) -> list[Face]:
        """Faces in the frame; with `near`, only around those faces."""
        levelled = cv2.equalizeHist(frame)
        height, width = frame.shape
        boxes: list[tuple[int, int, int, int]] = []
        if near is None:
            boxes = self._detect(levelled, self._min_side, min(height, width))
        else:
            for face in near:
                boxes += self._around(levelled, face)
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
