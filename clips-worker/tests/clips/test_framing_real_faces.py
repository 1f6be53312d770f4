"""Framing on real photographs of people in moving talk footage: frontal,
near-profile, glasses, dim and noisy, small in a wide shot, taking turns,
across a scene cut; false detections and jittering boxes; and the fallback
on what was seen when no speaker can be followed. Crop positions are read
from the framing plan's expression."""

from __future__ import annotations

from collections.abc import Callable
from pathlib import Path

import cv2
import numpy as np
import pytest

from face_media import always, glide, still
from kelo_clips.clips import face_detector, face_tracking, framing
from kelo_clips.clips.face_detector import Face
from kelo_clips.clips.face_tracking import Sample, Track
from kelo_clips.media.transcript import Word
from portrait_media import Sitter, cutout, portrait_video

RATE = face_tracking.SAMPLE_RATE


def talking(seconds: float) -> list[Word]:
    return [Word(i * 0.4, i * 0.4 + 0.3, "word") for i in range(int(seconds / 0.4))]


def centre_at(expression: str, t: float, crop: float) -> float:
    """The crop's centre at `t` (a share of the width), from the expression
    as FFmpeg's crop evaluates it."""
    names = {
        "clip": lambda v, low, high: min(max(v, low), high),
        "gte": lambda a, b: float(a >= b),
        "t": t,
        "iw": 1.0,
        "ow": crop,
    }
    return eval(expression, {"__builtins__": {}}, names) + crop / 2


def absent(_t: float) -> float:
    return 5.0  # far outside the frame


def before(at: float, x: float) -> Callable[[float], float]:
    return lambda t: x if t < at else 5.0


def after(at: float, x: float) -> Callable[[float], float]:
    return lambda t: x if t >= at else 5.0


LEFT, RIGHT = 0.27, 0.73
# The longest a new speaker may wait for the camera.
TURN_REACH = 1.6

# name: (sitters, seconds, source size, scene settings, the speaking face's x at t, still picture)
CASES: dict[str, tuple[list[Sitter], float, tuple[int, int], dict, Callable[[float], float], bool]] = {
    "moving-across": (
        [Sitter("astronaut", glide(0.2, 0.8, 1, 9), 0.3, always)],
        10.0,
        (640, 360),
        {},
        glide(0.2, 0.8, 1, 9),
        False,
    ),
    "turns": (
        [
            Sitter("astronaut", still(LEFT), 0.3, lambda t: t < 10),
            Sitter("glasses", still(RIGHT), 0.3, lambda t: t >= 10),
        ],
        20.0,
        (640, 360),
        {},
        lambda t: LEFT if t < 10 else RIGHT,
        False,
    ),
    "near-profile": ([Sitter("profile", still(0.3), 0.35, always)], 8.0, (640, 360), {}, still(0.3), True),
    # in shadow in a dim room, with sensor noise
    "dim-noisy": (
        [Sitter("astronaut", still(0.75), 0.3, always, light=0.4)],
        8.0,
        (640, 360),
        {"light": 0.4, "noise": 8.0},
        still(0.75),
        True,
    ),
    "glasses-small": ([Sitter("glasses", still(0.3), 0.15, always)], 6.0, (480, 360), {}, still(0.3), True),
    "glasses-third": ([Sitter("glasses", still(0.7), 0.3, always)], 6.0, (480, 360), {}, still(0.7), True),
    "glasses-large": ([Sitter("glasses", still(0.35), 0.45, always)], 6.0, (480, 360), {}, still(0.35), True),
    "wide-small-face": (
        [Sitter("astronaut", still(0.8), 0.12, always)],
        8.0,
        (640, 360),
        {"wall": True},
        still(0.8),
        True,
    ),
    "scene-cut": (
        [Sitter("glasses", before(5, LEFT), 0.3, always), Sitter("astronaut", after(5, RIGHT), 0.3, always)],
        10.0,
        (640, 360),
        {"cut_at": 5.0},
        lambda t: LEFT if t < 5 else RIGHT,
        False,
    ),
}


@pytest.mark.parametrize("case", list(CASES))
def test_the_speaking_face_stays_in_the_middle_third(tmp_path: Path, case: str) -> None:
    sitters, seconds, size, scene, speaker_x, still_picture = CASES[case]
    video = portrait_video(tmp_path / f"{case}.mp4", sitters, seconds, size=size, **scene)
    plan = framing.plan_crop(video, 0.0, seconds, size, talking(seconds))
    assert plan.framing == "speaker" and plan.x is not None, plan
    assert plan.detector == face_detector.FULL_DETECTOR
    crop = framing.crop_share(*size)
    assert crop is not None
    times = [k / RATE for k in range(int(seconds * RATE))]
    offsets = [(speaker_x(t) - centre_at(plan.x, t, crop)) / crop for t in times]
    inside_third = [abs(o) < 1 / 6 for o in offsets]
    assert sum(inside_third) >= 0.9 * len(times), [round(o, 2) for o in offsets]
    # Inside the picture always, but for the moments after the turn passes to
    # someone else, while the camera reaches them.
    turns = [t for t in times[1:] if abs(speaker_x(t) - speaker_x(t - 1 / RATE)) > 0.1]
    settled = [o for t, o in zip(times, offsets, strict=True) if not any(0 <= t - u < TURN_REACH for u in turns)]
    assert all(abs(o) < 0.5 for o in settled), [round(o, 2) for o in offsets]
    if still_picture:
        path = [centre_at(plan.x, t, crop) for t in times]
        assert max(path) - min(path) < 0.01 * crop, "a still picture panned"


def test_without_a_followed_speaker_the_crop_frames_what_was_seen(tmp_path: Path) -> None:
    """A face seen for two seconds of six is not followed, but the crop is
    put where it was rather than in the centre; nobody at all: the centre."""
    brief = portrait_video(tmp_path / "brief.mp4", [Sitter("glasses", before(2, 0.25), 0.3)], 6.0)
    plan = framing.plan_crop(brief, 0.0, 6.0, (640, 360), talking(6.0))
    crop = framing.crop_share(640, 360)
    assert crop is not None
    assert plan.framing == "subject" and plan.x is not None
    assert all(abs(centre_at(plan.x, k / RATE, crop) - 0.25) < crop / 6 for k in range(30))
    nobody = portrait_video(tmp_path / "nobody.mp4", [Sitter("glasses", absent)], 4.0)
    assert framing.plan_crop(nobody, 0.0, 4.0, (640, 360), talking(4.0)) == framing.CropPlan(
        "centre", None, face_detector.FULL_DETECTOR
    )


# ---------------------------------------------------------------- false detections


def face(x: float, size: float = 40.0, confidence: float = 12.0) -> Face:
    return Face(x, 100.0, size, confidence, np.zeros((face_detector.PATCH_SIDE,) * 2, np.float32))


def one_track(hits: dict[int, Face]) -> Track:
    return Track(hits)


def steady(k: int) -> Face:
    return face(200 + 0.5 * (k % 3))


@pytest.mark.parametrize(
    "hits,kept",
    [
        ({k: steady(k) for k in range(20)}, True),  # a face, seen throughout
        ({k: steady(k) for k in range(0, 20, 2)}, True),  # seen every other sample
        ({k: steady(k) for k in (0, 1, 2)}, False),  # too brief
        ({k: steady(k) for k in (0, 5, 9, 13, 17, 21)}, False),  # flickering: seen in few of its samples
        ({k: face(200, 40 if k % 2 else 71) for k in range(20)}, False),  # its size jumps
        ({k: face(200 + 25 * (-1) ** k) for k in range(20)}, False),  # its position jumps
        ({k: face(200, confidence=4) for k in range(20)}, False),  # the detectors were never sure
    ],
    ids=["face", "every-other", "brief", "flicker", "size-jumps", "position-jumps", "unsure"],
)
def test_only_tracks_that_behave_as_faces_are_kept(hits: dict[int, Face], kept: bool) -> None:
    assert face_tracking.face_like(one_track(hits)) is kept


def test_a_false_box_beside_a_small_face_is_not_followed() -> None:
    """A steady small face and, beside it, a larger box that comes and goes
    and changes size (a shoulder): only the face makes a track."""
    samples = []
    for k in range(50):
        faces = [face(100 + 0.3 * (k % 2), 33)]
        if k % 4 != 3:
            faces.append(face(160, (71, 55, 80)[k % 3], 5))
        samples.append(Sample(k / RATE, faces))
    [track] = face_tracking.link_tracks(samples)
    assert {f.size for f in track.hits.values()} == {33}


def photo_frame(mouth_open: float, shift: tuple[int, int] = (0, 0)) -> tuple[np.ndarray, tuple[float, float, float]]:
    """A grey 480x270 frame with the astronaut's face (about 80 px), its mouth
    drawn open by `mouth_open`, moved by `shift` pixels; and where the face is."""
    image = cv2.cvtColor(cutout("astronaut", 80), cv2.COLOR_RGB2GRAY)
    h, w = image.shape
    if mouth_open:
        cv2.ellipse(
            image, (round(0.49 * w), round(0.61 * h)), (round(0.12 * w), round(4 * mouth_open)), 0, 0, 360, 40, -1
        )
    frame = np.full((270, 480), 120, np.uint8)
    left, top = 200 + shift[0], 40 + shift[1]
    frame[top : top + h, left : left + w] = image
    return frame, (left + w / 2, top + 0.45 * h, 80.0)


@pytest.mark.parametrize(
    "first,second,boxes_move,moving",
    [
        # a still face whose box jitters by a few pixels and sizes: no motion
        ((0.0, (0, 0)), (0.0, (0, 0)), ((3, -2), 6.0), False),
        # the whole face moves, the box follows it: no motion
        ((0.0, (0, 0)), (0.0, (4, 3)), ((4, 3), 0.0), False),
        # the mouth opens under a jittering box: motion
        ((0.0, (0, 0)), (1.0, (0, 0)), ((-3, 2), -5.0), True),
    ],
    ids=["jitter", "face-moves", "mouth-opens"],
)
def test_mouth_motion_is_measured_against_the_face_itself(first, second, boxes_move, moving: bool) -> None:
    (opening_a, shift_a), (opening_b, shift_b) = first, second
    frame_a, (cx, cy, size) = photo_frame(opening_a, shift_a)
    frame_b, _ = photo_frame(opening_b, shift_b)
    (dx, dy), grow = boxes_move
    a = Face(cx, cy, size, 10, face_detector.face_patch(frame_a, cx, cy, size))
    b = Face(cx + dx, cy + dy, size + grow, 10, face_detector.face_patch(frame_b, cx + dx, cy + dy, size + grow))
    motion = face_tracking._motion(b, a)
    assert (motion >= face_tracking.MIN_MOUTH_MOTION) is moving, motion


def test_people_are_framed_when_no_face_was_seen(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    """Footage without a face: the crop goes where the people detector saw
    someone stand (here made to see one at 80 % of the width), and stays still."""
    video = portrait_video(tmp_path / "faceless.mp4", [], 4.0)
    monkeypatch.setattr(face_detector, "people", lambda frame: [(0.8 * frame.shape[1], 200.0)])
    plan = framing.plan_crop(video, 0.0, 4.0, (640, 360), talking(4.0))
    crop = framing.crop_share(640, 360)
    assert crop is not None and plan.framing == "subject" and plan.x is not None
    assert {round(centre_at(plan.x, t, crop), 6) for t in (0.0, 1.3, 3.9)} == {0.8}


def test_without_the_extra_cascades_the_frontal_detector_runs(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    """An OpenCV package without the profile cascade still frames a frontal
    face, and the plan says which detector ran."""
    video = portrait_video(tmp_path / "one.mp4", [Sitter("astronaut", still(0.3), 0.3, always)], 4.0)
    monkeypatch.setattr(face_detector, "PROFILE", "missing_profileface.xml")
    plan = framing.plan_crop(video, 0.0, 4.0, (640, 360), talking(4.0))
    crop = framing.crop_share(640, 360)
    assert crop is not None and plan.framing == "speaker" and plan.x is not None
    assert plan.detector == face_detector.FRONTAL_DETECTOR
    assert abs(centre_at(plan.x, 2.0, crop) - 0.3) < crop / 6


def test_a_still_picture_of_two_people_never_pans(tmp_path: Path) -> None:
    """Two people in a photograph while the transcript speaks: with sensor
    noise their boxes jitter from sample to sample, but no mouth moves, so
    the camera stays on one of them and never pans."""
    people = [Sitter("astronaut", still(LEFT), 0.3), Sitter("glasses", still(RIGHT), 0.3)]
    video = portrait_video(tmp_path / "photo.mp4", people, 10.0, noise=10.0)
    plan = framing.plan_crop(video, 0.0, 10.0, (640, 360), talking(10.0))
    crop = framing.crop_share(640, 360)
    assert crop is not None and plan.framing == "speaker" and plan.x is not None
    path = [centre_at(plan.x, k / RATE, crop) for k in range(50)]
    assert max(path) - min(path) < 0.01 * crop, [round(v, 3) for v in path]
    assert min(abs(path[0] - LEFT), abs(path[0] - RIGHT)) < crop / 6
