"""Speaker framing: the analysis of a clip next to the render of the same clip.

Generates a 1-minute 1080p30 two-person talk: FFmpeg's test pattern with two
head-and-shoulders portraits (scikit-image's sample photograph) overlaid,
the speaking one's mouth moving, the turn passing every 8 s. For each 30 s
clip of it, times the worker's own calls: the framing analysis
(`plan_crop`: decoding at 5 frames a second, face search, speaker choice,
camera path) and the render with the resulting crop, then the render with
the centre crop as before, and the centre crop once more through the crop
expression (a constant one), which shows what the moving crop itself costs.
Wall-clock and CPU time (this process's own, which holds OpenCV's threads,
plus its children's, which are FFmpeg) are both given, with the face
detector that ran; the figures are analysis / render of the same clip, the
analysis's share of the two together (its share of the job's CPU time is
smaller still: the job also transcribes and scores), and the analysis's CPU
seconds per second of clip.

    .venv/bin/python3 bench/worker_framing.py [--runs N] [--seconds S]

Pin it to fewer cores (`taskset -c 0,1 ...`) to see a smaller machine.
"""

from __future__ import annotations

import argparse
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from functools import partial
from pathlib import Path
from typing import Any

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "clips-worker"), str(ROOT / "clips-worker" / "tests" / "helpers")]

from face_media import Person, head, place  # noqa: E402
from kelo_clips.clips import engine as clip_engine  # noqa: E402
from kelo_clips.clips import framing  # noqa: E402
from kelo_clips.clips.moments import Candidate  # noqa: E402
from kelo_clips.media.transcript import Word  # noqa: E402

RATE = 30
TURN_SECONDS = 8.0
CLIP_SECONDS = 30.0


def cpu_now() -> float:
    """CPU seconds of this process and its waited-for children so far."""
    own = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def timed(work: Callable[[], Any]) -> tuple[Any, float, float]:
    began, cpu_began = time.monotonic(), cpu_now()
    result = work()
    return result, time.monotonic() - began, cpu_now() - cpu_began


def two_person_talk(path: Path, seconds: float) -> list[Word]:
    """The talk video; returns its words (one every 0.4 s)."""
    layer_size = (960, 540)  # the people's layer, scaled up over the 1080p pattern
    people = [
        Person(lambda t: 0.3, lambda t: int(t // TURN_SECONDS) % 2 == 0),
        Person(lambda t: 0.7, lambda t: int(t // TURN_SECONDS) % 2 == 1),
    ]
    cutout = head(270)
    command = [
        "ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
        "-f", "lavfi", "-i", f"testsrc2=size=1920x1080:rate={RATE},hue=s=0",
        "-f", "rawvideo", "-pix_fmt", "rgba", "-s", f"{layer_size[0]}x{layer_size[1]}", "-r", str(RATE), "-i", "-",
        "-f", "lavfi", "-i", f"sine=frequency=220:sample_rate=44100:duration={seconds}",
        "-filter_complex", "[1:v]scale=1920:1080[people];[0:v][people]overlay=shortest=1[v]",
        "-map", "[v]", "-map", "2:a", "-t", f"{seconds}",
        "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p", "-c:a", "aac",
        str(path),
    ]  # fmt: skip
    encoder = subprocess.Popen(command, stdin=subprocess.PIPE)
    assert encoder.stdin is not None
    mouths = np.random.default_rng(24)
    width, height = layer_size
    for n in range(round(seconds * RATE)):
        t = n / RATE
        rgb = np.zeros((height, width, 3), np.uint8)
        alpha = np.zeros((height, width, 1), np.uint8)
        for person in people:
            opening = float(mouths.choice([0.0, 0.5, 1.0])) if person.speaking(t) else 0.0
            place(rgb, cutout, person.x(t), opening)
            place(alpha, np.full((*cutout.shape[:2], 1), 255, np.uint8), person.x(t), 0.0)
        encoder.stdin.write(np.concatenate([rgb, alpha], axis=2).tobytes())
    encoder.stdin.close()
    if encoder.wait() != 0:
        raise SystemExit("could not make the talk video")
    return [Word(i * 0.4, i * 0.4 + 0.3, "word") for i in range(int(seconds / 0.4))]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=60.0)
    args = parser.parse_args()
    scratch = Path(tempfile.mkdtemp(prefix="kelo-bench-framing-"))
    try:
        source = scratch / "talk.mp4"
        words = two_person_talk(source, args.seconds)
        print(f"source: {args.seconds:.0f} s, 1920x1080, {RATE} fps, {source.stat().st_size / 2**20:.1f} MiB")
        spans = [(s, min(args.seconds, s + CLIP_SECONDS)) for s in np.arange(0, args.seconds - 1, CLIP_SECONDS)]
        rows = []
        for run in range(args.runs):
            for number, (start, end) in enumerate(spans, start=1):
                candidate = Candidate(float(start), float(end), "t", "t", "h", "c")
                out = scratch / f"run{run}"
                out.mkdir(exist_ok=True)
                plan, analysis, analysis_cpu = timed(
                    partial(framing.plan_crop, source, candidate.start, candidate.length, (1920, 1080), words)
                )
                _, render, render_cpu = timed(
                    partial(clip_engine.render_clip, number, candidate, source, out, words, plan)
                )
                as_before = partial(clip_engine.render_clip, number + 10, candidate, source, out, words)
                _, centre, centre_cpu = timed(as_before)
                # The same picture as the centre crop, through the moving crop's expression.
                still = framing.CropPlan("speaker", "clip(iw*(0.5)-ow/2,0,iw-ow)")
                _, steady, steady_cpu = timed(
                    partial(clip_engine.render_clip, number + 20, candidate, source, out, words, still)
                )
                length = end - start
                rows.append(
                    (
                        analysis / render,
                        analysis_cpu / render_cpu,
                        analysis_cpu / (analysis_cpu + render_cpu),
                        analysis_cpu / length,
                        render_cpu / centre_cpu,
                        steady_cpu / centre_cpu,
                    )
                )
                print(
                    f"run {run + 1} clip {number} ({length:.0f} s, framing {plan.framing}, "
                    f"detector {plan.detector}): "
                    f"analysis {analysis:.2f} s ({analysis_cpu:.1f} s CPU), "
                    f"render {render:.2f} s ({render_cpu:.1f} s CPU); "
                    f"analysis/render {analysis / render:.3f} ({analysis_cpu / render_cpu:.3f} CPU); "
                    f"centre crop {centre:.2f} s ({centre_cpu:.1f} s CPU), "
                    f"centre through the expression {steady:.2f} s ({steady_cpu:.1f} s CPU)",
                    flush=True,
                )
        names = (
            "analysis/render, wall-clock",
            "analysis/render, CPU",
            "analysis/(analysis+render), CPU",
            "analysis CPU seconds per clip second",
            "following render/centre render, CPU",
            "centre through the expression/centre render, CPU",
        )
        for i, name in enumerate(names):
            values = [row[i] for row in rows]
            print(f"median {name}: {statistics.median(values):.3f} (min {min(values):.3f}, max {max(values):.3f})")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
