"""Clips that follow the speaker: the camera path, the speaker choice, the crop
expression, and footage with a real face through the analysis, FFmpeg and a
clip job."""

from __future__ import annotations

import math
import sys
from pathlib import Path
from typing import Any

import numpy as np
import pytest

from clips_openai_fake import ClipsOpenAIFake
from face_media import Person, always, face_centres, face_video, glide, grey_samples, still
from kelo_clips.clips import camera, face_tracking, framing
from kelo_clips.clips import engine as clip_engine
from kelo_clips.clips.face_tracking import TrackSeries
from kelo_clips.clips.framing import CENTRE_PLAN, CropPlan
from kelo_clips.clips.moments import Candidate
from kelo_clips.media import tools as media_tools
from kelo_clips.media.transcript import Word
from live_worker import LiveWorker, clip_job_env
from small_renders import small_clips as small_clips
from talk_media import silent_video

KEY = "sk-test-0123456789abcdefghij"
RATE = face_tracking.SAMPLE_RATE
CROP = 360 * 9 / 16 / 640  # a 640x360 source's 9:16 crop, as a share of its width
STEP = camera.MAX_PAN * CROP / RATE  # the most the camera may move between two samples


def talking(seconds: float, start: float = 0.0) -> list[Word]:
    """A word every 0.4 s."""
    return [Word(start + i * 0.4, start + i * 0.4 + 0.3, "word") for i in range(int(seconds / 0.4))]


def centre_at(expression: str, t: float) -> float:
    """The crop's centre at `t` (a share of the scaled width), computed from the
    expression the way FFmpeg's crop does with these few functions."""
    names = {
        "clip": lambda v, low, high: min(max(v, low), high),
        "gte": lambda a, b: float(a >= b),
        "t": t,
        "iw": 1.0,
        "ow": CROP,
    }
    return eval(expression, {"__builtins__": {}}, names) + CROP / 2


# ---------------------------------------------------------------- geometry


@pytest.mark.parametrize(
    "stream,share",
    [
        ({"width": 1920, "height": 1080}, 1080 * 9 / 16 / 1920),
        ({"width": 1080, "height": 1080}, 9 / 16),
        ({"width": 1080, "height": 1920}, None),  # already vertical
        ({"width": 1100, "height": 1920}, None),  # too little room to move
        ({"width": 1920, "height": 1080, "side_data_list": [{"rotation": -90}]}, None),  # a phone held upright
        ({"width": 1920, "height": 1080, "tags": {"rotate": "270"}}, None),
        ({"width": 1920, "height": 1080, "tags": {"rotate": "180"}}, 1080 * 9 / 16 / 1920),
        ({"width": None, "height": 1080}, None),
    ],
    ids=["landscape", "square", "vertical", "nearly-vertical", "rotated", "rotate-tag", "upside-down", "no-size"],
)
def test_only_sources_wider_than_the_clip_are_reframed(stream: dict[str, Any], share: float | None) -> None:
    size = framing.display_size(stream["width"], stream["height"], framing.rotation(stream))
    assert (framing.crop_share(*size) if size else None) == share


# ---------------------------------------------------------------- camera path


def flat(path: list[float], tolerance: float = 1e-6) -> bool:
    return max(path) - min(path) < tolerance


@pytest.mark.parametrize(
    "targets,cuts,check",
    [
        # a speaker swaying inside the dead zone: the camera stands still
        (
            [0.4 + 0.012 * (-1) ** k for k in range(40)],
            set(),
            lambda p: flat(p, 0.01 * CROP) and abs(p[0] - 0.4) < 0.02,
        ),
        # one detection far off: ignored
        ([0.4] * 20 + [0.9] + [0.4] * 20, set(), flat),
        # the followed face changes sides: a pan at the limited speed that ends on it
        ([0.25] * 20 + [0.75] * 40, set(), lambda p: not flat(p) and abs(p[-1] - 0.75) <= camera.DEAD_ZONE * CROP),
        # the same change at a shot change: a jump there and no pan
        ([0.25] * 20 + [0.75] * 40, {20}, lambda p: flat(p[:20]) and flat(p[20:]) and p[20] - p[19] > 0.4),
        # faces at the very edges: the crop stays inside the frame
        ([0.01] * 20 + [0.99] * 30, set(), lambda p: min(p) == CROP / 2 and max(p) == 1 - CROP / 2),
        # frames without a face hold the last position; a shot without any is centred
        ([None] * 5 + [0.3] * 15 + [None] * 10 + [None] * 10, {30}, lambda p: flat(p[:30]) and p[30:] == [0.5] * 10),
    ],
    ids=["sway", "outlier", "pan", "cut", "edges", "no-face"],
)
def test_camera_path(targets: list[float | None], cuts: set[int], check) -> None:
    path = camera.camera_path(targets, [k in cuts for k in range(len(targets))], CROP, RATE)
    assert len(path) == len(targets) and check(path), [round(v, 3) for v in path]
    assert all(CROP / 2 - 1e-9 <= v <= 1 - CROP / 2 + 1e-9 for v in path)
    assert all(
        abs(b - a) <= STEP + 1e-9 for k, (a, b) in enumerate(zip(path, path[1:], strict=False)) if k + 1 not in cuts
    )


def test_crop_expression_follows_the_path_and_jumps_at_cuts() -> None:
    targets = [0.3 + 0.004 * k for k in range(50)] + [0.8] * 30
    cuts = [k == 50 for k in range(80)]
    path = camera.camera_path(targets, cuts, CROP, RATE)
    expression = camera.crop_expression(path, cuts, CROP, RATE)
    for k, value in enumerate(path):
        assert centre_at(expression, k / RATE) == pytest.approx(value, abs=camera.PATH_TOLERANCE * CROP + 1e-6)
    cut_time = 49.5 / RATE
    assert centre_at(expression, cut_time - 0.01) == pytest.approx(path[49], abs=1e-5)
    assert centre_at(expression, cut_time) == pytest.approx(path[50], abs=1e-5)
    assert centre_at(expression, 100.0) == pytest.approx(path[-1], abs=1e-5)  # past the last sample: held
    # a still camera needs no segments at all
    assert camera.crop_expression([0.5] * 30, [False] * 30, CROP, RATE) == "clip(iw*(0.500000)-ow/2,0,iw-ow)"


# ---------------------------------------------------------------- speaker choice


def series(motion: list[float], prominence: float = 1.0, x: float = 0.3) -> TrackSeries:
    return TrackSeries([x] * len(motion), list(motion), prominence)


def spans(seconds: float, *talks: tuple[float, float]) -> list[float]:
    """Mouth motion per sample: strong inside the given (from, to) spans, none elsewhere."""
    return [20.0 if any(a <= k / RATE < b for a, b in talks) else 0.0 for k in range(int(seconds * RATE))]


def switches(chosen: list[int | None]) -> list[int]:
    return [k for k in range(1, len(chosen)) if chosen[k] != chosen[k - 1]]


@pytest.mark.parametrize(
    "tracks,speech,expected",
    [
        # A talks, B answers for 1.4 s, A again: B's turn is shown, and held
        # for 1.5 s although A's mouth moves more again a little sooner
        (
            [series(spans(10, (0, 3), (4.4, 10))), series(spans(10, (3, 4.4)))],
            [True] * 50,
            lambda c: c[0] == 0 and c[-1] == 0 and c.count(1) == 8,
        ),
        # a short interjection does not move the camera at all
        ([series(spans(10, (0, 4.6), (5.2, 10))), series(spans(10, (4.6, 5.2)))], [True] * 50, lambda c: c == [0] * 50),
        # mouths moving while the transcript has nobody speaking: no evidence;
        # the larger, more persistent face is followed
        ([series(spans(10, (0, 10)), 1.0), series(spans(10), 4.0)], [False] * 50, lambda c: c == [1] * 50),
        # the face followed leaves: the other one is taken at once
        (
            [TrackSeries([0.3] * 20 + [None] * 30, [20.0] * 20 + [None] * 30, 1.0), series([0.0] * 50)],
            [True] * 50,
            lambda c: c == [0] * 20 + [1] * 30,
        ),
        # nobody there
        ([], [True] * 10, lambda c: c == [None] * 10),
    ],
    ids=["held-turn", "interjection", "no-speech", "face-leaves", "nobody"],
)
def test_speaker_choice(tracks: list[TrackSeries], speech: list[bool], expected) -> None:
    chosen = face_tracking.choose_speaker(tracks, speech)
    assert expected(chosen), chosen
    held = [b - a for a, b in zip(switches(chosen), switches(chosen)[1:], strict=False)]
    assert all(gap >= face_tracking.HOLD_SECONDS * RATE for gap in held), chosen


# ---------------------------------------------------------------- real faces


def plan_for(video: Path, seconds: float, words: list[Word], size: tuple[int, int] = (640, 360)) -> CropPlan:
    return framing.plan_crop(video, 0.0, seconds, size, words)


LEFT, RIGHT = 0.27, 0.73


@pytest.mark.parametrize(
    "people,cut_at,expected",
    [
        # two people side by side, one speaking: the crop holds the speaker
        ([Person(still(LEFT), always), Person(still(RIGHT))], None, lambda t: LEFT),
        ([Person(still(LEFT)), Person(still(RIGHT), always)], None, lambda t: RIGHT),
        # the turn passes from left to right half way: a pan after it
        (
            [Person(still(LEFT), lambda t: t < 5), Person(still(RIGHT), lambda t: t >= 5)],
            None,
            lambda t: LEFT if t < 4.5 else RIGHT if t > 8 else None,
        ),
        # one person, and the footage cuts from a shot of them on the left to one on the right
        ([Person(lambda t: LEFT if t < 5 else RIGHT, always)], 5.0, lambda t: LEFT if t < 4.9 else RIGHT),
    ],
    ids=["left-speaks", "right-speaks", "turn-passes", "scene-cut"],
)
def test_the_crop_follows_the_speaking_face(tmp_path: Path, people: list[Person], cut_at, expected) -> None:
    video = face_video(tmp_path / "people.mp4", people, 10.0, cut_at=cut_at)
    plan = plan_for(video, 10.0, talking(10.0))
    assert plan.framing == "speaker" and plan.x is not None
    for k in range(int(10.0 * RATE)):
        t = k / RATE
        if (want := expected(t)) is not None:
            assert abs(centre_at(plan.x, t) - want) <= CROP / 6, (t, centre_at(plan.x, t))
    # a pan never outruns the limit; the only jump is at the cut
    moves = [abs(centre_at(plan.x, (k + 1) / 50) - centre_at(plan.x, k / 50)) for k in range(499)]
    fast = [k / 50 for k, move in enumerate(moves) if move > camera.MAX_PAN * CROP / 50 + 1e-4]
    assert fast == ([] if cut_at is None else [pytest.approx(cut_at - 0.1, abs=0.11)])


def not_a_video(folder: Path) -> Path:
    path = folder / "broken.mp4"
    path.write_bytes(b"no moving pictures here")
    return path


@pytest.mark.parametrize(
    "make,size,used",
    [
        (lambda folder: silent_video(folder, 6, with_audio=False), (320, 180), "centre"),  # a pattern, no face
        # a face in the first two seconds only, then an empty frame: not
        # followed, but the crop stays where it was seen
        (
            lambda folder: face_video(folder / "brief.mp4", [Person(lambda t: 0.3 if t < 2 else 5.0)], 6),
            (640, 360),
            "subject",
        ),
        # a vertical source is never reframed, face or not
        (
            lambda folder: face_video(folder / "tall.mp4", [Person(still(0.5))], 6, size=(360, 640)),
            (360, 640),
            "centre",
        ),
        (not_a_video, (640, 360), "centre"),
    ],
    ids=["no-face", "face-briefly", "vertical", "unreadable"],
)
def test_centre_crop_without_a_face_room_or_readable_frames(tmp_path: Path, make, size, used: str) -> None:
    plan = plan_for(make(tmp_path), 6.0, talking(6.0), size)
    assert plan.framing == used
    if used == "centre":
        assert plan.x is None
    else:
        assert plan.x is not None and all(abs(centre_at(plan.x, k / RATE) - 0.3) < CROP / 6 for k in range(30))


def test_an_environment_without_opencv_keeps_the_centre(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    video = face_video(tmp_path / "one.mp4", [Person(still(0.3), always)], 4.0)
    assert plan_for(video, 4.0, talking(4.0)).framing == "speaker"
    monkeypatch.setitem(sys.modules, "cv2", None)  # what an import of a missing package meets
    assert plan_for(video, 4.0, talking(4.0)) == CENTRE_PLAN


# ---------------------------------------------------------------- rendering

TODAY = [
    "ffmpeg",
    "-hide_banner",
    "-loglevel",
    "error",
    "-y",
    "-ss",
    "12.500",
    "-i",
    "{source}",
    "-t",
    "20.000",
    "-vf",
    "scale=1080:1920:force_original_aspect_ratio=increase:flags=lanczos,crop=1080:1920,setsar=1,"
    "subtitles='clip_03.ass'",
    "-c:v",
    "libx264",
    "-preset",
    "fast",
    "-crf",
    "17",
    "-pix_fmt",
    "yuv420p",
    "-fpsmax",
    "60",
    "-c:a",
    "aac",
    "-ar",
    "48000",
    "-b:a",
    "192k",
    "-movflags",
    "+faststart",
    "clip_03.mp4",
]
FILTER_AT = TODAY.index("-vf") + 1


@pytest.mark.parametrize(
    "crop,manifest_framing,video_filter",
    [
        (None, None, TODAY[FILTER_AT]),
        (CENTRE_PLAN, "centre", TODAY[FILTER_AT]),
        (
            CropPlan("speaker", "clip(iw*(0.3)-ow/2,0,iw-ow)"),
            "speaker",
            "scale=1080:1920:force_original_aspect_ratio=increase:flags=lanczos,"
            "crop=1080:1920:x='clip(iw*(0.3)-ow/2,0,iw-ow)',setsar=1,subtitles='clip_03.ass'",
        ),
        (
            CropPlan("subject", "clip(iw*(0.7)-ow/2,0,iw-ow)", "frontal+profile"),
            "subject",
            "scale=1080:1920:force_original_aspect_ratio=increase:flags=lanczos,"
            "crop=1080:1920:x='clip(iw*(0.7)-ow/2,0,iw-ow)',setsar=1,subtitles='clip_03.ass'",
        ),
        (CropPlan("centre", None, "frontal"), "centre", TODAY[FILTER_AT]),
    ],
    ids=["no-framing", "centre", "speaker", "subject", "centre-after-analysis"],
)
def test_render_command(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, crop: CropPlan | None, manifest_framing, video_filter
) -> None:
    """Without a framing, or with the centre one, the command is exactly the
    one every clip had before; following only moves the crop."""
    monkeypatch.delenv("KELO_VIDEO_ENCODER", raising=False)
    ran: list[list[str]] = []
    monkeypatch.setattr(media_tools, "run_tool", lambda args, **_: ran.append(args))
    source = tmp_path / "talk.mp4"
    entry = clip_engine.render_clip(3, Candidate(12.5, 32.5, "t", "t", "h", "c"), source, tmp_path, [], crop)
    want = [part.format(source=source.resolve()) for part in TODAY]
    want[FILTER_AT] = video_filter
    assert ran == [want]
    assert entry.get("framing") == manifest_framing
    assert entry.get("face_detector") == (crop.detector if crop else None)  # which detector ran, when one did
    assert list(entry)[-1] == ("framing" if crop else "subtitles")


def framed_job(tmp_path: Path, monkeypatch: pytest.MonkeyPatch, source: Path) -> tuple[dict[str, Any], Path]:
    """One clip of `source` with speaker framing, from a worker in this
    process; returns the job and the clip file."""
    with ClipsOpenAIFake() as fake:
        fake.api_keys = {KEY}
        fake.transcripts = [[{"word": w.word, "start": w.start, "end": w.end} for w in talking(13.6)]]
        clip_job_env(monkeypatch, tmp_path / "data", KEY, fake.api_base)
        live = LiveWorker()
        try:
            with source.open("rb") as handle:
                form = {"count": "1", "min_seconds": "12", "max_seconds": "20", "framing": "speaker"}
                reply = live.post("/api/jobs", files={"file": (source.name, handle)}, data=form)
            assert reply.status_code == 200, reply.text
            job = live.wait_job(reply.json()["job_id"])
        finally:
            live.close()
    assert job["status"] == "done", job
    [clip] = job["result"]["clips"]
    return job, tmp_path / "data" / "output" / job["id"] / clip["file"]


def test_a_job_follows_the_face(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    """A face moving from the left third to the right stays in the middle
    third of every sampled frame of the full-size clip."""
    moving = face_video(tmp_path / "moving.mp4", [Person(glide(1 / 6, 5 / 6, 2, 11), always)], 14.0, audio=True)
    job, output = framed_job(tmp_path, monkeypatch, moving)
    [clip] = job["result"]["clips"]
    assert clip["framing"] == "speaker"
    frames = grey_samples(output, 2, 270, 480)
    assert len(frames) >= 2 * math.floor(clip["end"] - clip["start"])
    centres = [face_centres(frame) for frame in frames]
    assert all(len(c) == 1 and 1 / 3 < c[0] < 2 / 3 for c in centres), np.round(centres, 3).tolist()


def test_a_job_without_a_face_says_it_kept_the_centre(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, small_clips: tuple[int, int]
) -> None:
    faceless = silent_video(tmp_path, 14, name="faceless.mp4")
    job, _output = framed_job(tmp_path, monkeypatch, faceless)
    [clip] = job["result"]["clips"]
    assert clip["framing"] == "centre"
