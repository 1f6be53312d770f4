"""Who to follow in a clip: faces sampled a few times a second, linked into
tracks over time, and the track chosen as the speaker at each sample.

With several people the speaker is the face whose mouth moves while the
transcript has someone speaking, held for at least a second and a half;
otherwise the most persistent, largest and most surely detected face.
Tracks that do not behave as faces over time are dropped. Positions are
fractions of the source width.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path

import cv2
import numpy as np

from kelo_clips.clips import face_detector
from kelo_clips.clips.face_detector import Face, FaceFinder, same_face
from kelo_clips.media import frames as media_frames
from kelo_clips.media.transcript import Word

# Sampling: analysed frames a second and the width they are scaled to.
SAMPLE_RATE = 5.0
ANALYSIS_WIDTH = 480
# A search of the whole frame at least this often (and at every shot
# change); in between, only around the faces already seen, by the detector
# passes that found them: NEAR_MARGIN face sizes either side of them, for a
# face within NEAR_SIZE_RATIO of the size seen, at NEAR_FACE_PIXELS a face.
FULL_SEARCH_SECONDS = 2.0
NEAR_MARGIN = 0.5
NEAR_SIZE_RATIO = 1.3
NEAR_FACE_PIXELS = 64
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
# A track is a face when it looks like one over time: seen at least
# MIN_TRACK_SECONDS worth of samples and in MIN_TRACK_DENSITY of the samples
# of its span, its size steady (spread within MAX_SIZE_SPREAD of its median),
# its position moving smoothly (a median step within MAX_STEP face sizes) and
# its detectors' confidence on average at least MIN_TRACK_CONFIDENCE.
MIN_TRACK_SECONDS = 1.0
MIN_TRACK_DENSITY = 0.5
MAX_SIZE_SPREAD = 0.25
MAX_STEP = 0.35
MIN_TRACK_CONFIDENCE = 7.0

# Speaker choice: mouth motion (the mean grey change of the mouth region
# between two samples once the face's own movement is taken out, less what
# is left of it in the upper face) while a word is spoken within
# SPEECH_MARGIN, averaged over EVIDENCE_SECONDS either side.
SPEECH_MARGIN = 0.3
EVIDENCE_SECONDS = 1.0
MIN_MOUTH_MOTION = 1.5
SWITCH_MARGIN = 1.3
HOLD_SECONDS = 1.5
# Regions of a face's patch (left, top, right, bottom as shares of it; the
# face's box is its middle two thirds) and the largest shift looked for
# between two samples' patches.
MOUTH_REGION = (0.33, 0.58, 0.67, 0.80)
UPPER_REGION = (0.25, 0.25, 0.75, 0.52)
MAX_SHIFT = 5

# People, where no face is followed: one frame a second, at most this many.
PEOPLE_RATE = 1.0
MAX_PEOPLE_FRAMES = 30


@dataclass
class Sample:
    time: float
    faces: list[Face]
    cut: bool = False


def analysis_size(width: int, height: int) -> tuple[int, int]:
    aw = min(ANALYSIS_WIDTH, width) // 2 * 2
    ah = max(2, round(aw * height / width / 2) * 2)
    return aw, ah


@dataclass(frozen=True)
class Sampled:
    """The span's samples and the name of the face detector that found them."""

    samples: list[Sample]
    detector: str


def sample_span(source: Path, start: float, length: float, size: tuple[int, int], *, full: bool = True) -> Sampled:
    """Faces and shot changes at SAMPLE_RATE over the span; `full` False
    runs only the frontal detector."""
    # One thread: OpenCV's threads would finish a search sooner but spend
    # about a fifth more CPU time waiting on each other.
    threads = cv2.getNumThreads()
    cv2.setNumThreads(1)
    try:
        return _sample_span(source, start, length, size, full)
    finally:
        cv2.setNumThreads(threads)


def _sample_span(source: Path, start: float, length: float, size: tuple[int, int], full: bool) -> Sampled:
    aw, ah = size
    finder = FaceFinder(ah, MIN_FACE_SHARE_OF_HEIGHT, full=full)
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
        whole = cut or k % full_every == 0
        near = None if whole else [f for _, f in recent]
        faces = finder.faces(
            frame, near, near_margin=NEAR_MARGIN, size_ratio=NEAR_SIZE_RATIO, near_pixels=NEAR_FACE_PIXELS
        )
        # The latest sighting of each face seen within the bridged gap.
        recent = [(k, f) for f in faces] + [
            (j, f) for j, f in recent if k - j < max_gap and not any(same_face(f, g) for g in faces)
        ]
        samples.append(Sample(time, faces, cut))
    return Sampled(samples, finder.name)


def people_positions(source: Path, start: float, length: float, size: tuple[int, int]) -> list[float]:
    """Where people stand (shares of the width) in frames of the span, for
    footage in which no face could be followed."""
    aw, ah = size
    rate = min(PEOPLE_RATE, MAX_PEOPLE_FRAMES / max(length, 1e-3))
    found: list[float] = []
    for _, frame in media_frames.grey_frames(str(source), start, length, rate, aw, ah):
        found += [x / aw for x, _ in face_detector.people(frame)]
    return found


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
    return [t for t in done if face_like(t, rate)]


def face_like(track: Track, rate: float = SAMPLE_RATE) -> bool:
    """Whether a track behaves as a face does over time, which a passing or
    flickering false detection (a shoulder, a pattern) does not."""
    keys = sorted(track.hits)
    faces = [track.hits[k] for k in keys]
    if len(keys) < max(2, round(MIN_TRACK_SECONDS * rate)):
        return False
    if len(keys) < MIN_TRACK_DENSITY * (keys[-1] - keys[0] + 1):
        return False
    sizes = np.array([f.size for f in faces])
    middle = float(np.median(sizes))
    if float(np.percentile(sizes, 90) - np.percentile(sizes, 10)) > MAX_SIZE_SPREAD * 2 * middle:
        return False
    steps = [math.hypot(b.cx - a.cx, b.cy - a.cy) / middle for a, b in zip(faces, faces[1:], strict=False)]
    if float(np.median(steps)) > MAX_STEP:
        return False
    return float(np.mean([f.confidence for f in faces])) >= MIN_TRACK_CONFIDENCE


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


def _region(patch: np.ndarray, region: tuple[float, float, float, float], dx: int = 0, dy: int = 0) -> np.ndarray:
    side = patch.shape[0]
    left, top, right, bottom = (round(v * side) for v in region)
    return patch[top + dy : bottom + dy, left + dx : right + dx]


def _in_patch_of(face: Face, other: Face) -> np.ndarray:
    """`other`'s patch resampled into `face`'s patch coordinates, from their
    boxes: what does not move in the picture lands on the same pixels however
    the two boxes differ."""
    side = face_detector.PATCH_SIDE
    growth = face_detector.PATCH_GROWTH
    scale_face, scale_other = side / (growth * face.size), side / (growth * other.size)
    ratio = scale_other / scale_face
    # A pixel of face's patch, p, shows the picture's point (face's corner + p / scale_face).
    offset_x = scale_other * ((face.cx - face.size * growth / 2) - (other.cx - other.size * growth / 2))
    offset_y = scale_other * ((face.cy - face.size * growth / 2) - (other.cy - other.size * growth / 2))
    matrix = np.array([[ratio, 0, offset_x], [0, ratio, offset_y]], np.float32)
    return cv2.warpAffine(
        other.patch,
        matrix,
        (side, side),
        flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP,
        borderMode=cv2.BORDER_REPLICATE,
    )


def _motion(a: Face, b: Face) -> float:
    """How much the mouth moved from `b` to `a`, after the face's own move:
    `b`'s patch is put in `a`'s place by their boxes, the shift that best
    lines up their upper faces (eyes, nose) is taken out, and what still
    differs there is subtracted, so a still face whose box jitters shows none."""
    then = _in_patch_of(a, b)
    upper = _region(then, UPPER_REGION)
    margin = MAX_SHIFT
    side = a.patch.shape[0]
    left, top, right, bottom = (round(v * side) for v in UPPER_REGION)
    area = a.patch[max(0, top - margin) : bottom + margin, max(0, left - margin) : right + margin]
    scores = cv2.matchTemplate(area, upper, cv2.TM_SQDIFF)
    _, _, best, _ = cv2.minMaxLoc(scores)
    dx, dy = best[0] - min(margin, left), best[1] - min(margin, top)
    residual = float(np.mean(np.abs(_region(a.patch, UPPER_REGION, dx, dy) - upper)))
    mouth_then = _region(then, MOUTH_REGION)
    mouth_now = _region(a.patch, MOUTH_REGION, dx, dy)
    if mouth_now.shape != mouth_then.shape:
        return 0.0
    return max(0.0, float(np.mean(np.abs(mouth_now - mouth_then))) - residual)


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
    faces = track.hits.values()
    # Prominence: how long, how large and how surely a face was seen.
    prominence = len(faces) * float(np.mean([f.size for f in faces])) * float(np.mean([f.confidence for f in faces]))
    return TrackSeries(xs, motion, prominence)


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
    face's positions, where faces were seen at all (the middle of those in
    the picture, or None), and the share of samples that have a followed face."""

    cuts: list[bool]
    targets: list[float | None]
    seen: list[float | None]

    @property
    def coverage(self) -> float:
        return sum(t is not None for t in self.targets) / max(1, len(self.targets))


def analyse(samples: Sequence[Sample], words: Sequence[Word], start: float, frame_width: int) -> Analysis:
    linked = link_tracks(samples)
    tracks = [track_series(t, len(samples), frame_width) for t in linked]
    chosen = choose_speaker(tracks, speech_flags(words, start, len(samples)))
    targets = [None if c is None else tracks[c].x[k] for k, c in enumerate(chosen)]
    seen: list[float | None] = []
    for k in range(len(samples)):
        here = [(x, t.prominence) for t in tracks if (x := t.x[k]) is not None]
        weight = sum(w for _, w in here)
        seen.append(sum(x * w for x, w in here) / weight if here else None)
    return Analysis([s.cut for s in samples], targets, seen)
