"""Clip rendering: the worker against the same FFmpeg encodes run directly.

Generates a 2-minute 1080p30 talk (espeak-ng speech under an FFmpeg test
pattern), uploads it to a real worker (uvicorn server:app, OpenAI fake on
loopback) asking for 3 clips, and times the job's rendering stage from
"Editing and captioning" to done. Then runs the very same ffmpeg commands
(same source, spans, subtitle files, filter chain and encoder settings) one
after the other and times them. The ratio worker / direct is the figure: it
is the worker's own cost around FFmpeg. Wall-clock time and CPU time (the
worker's own plus its waited-for children's, against this script's
children's) are both given: on a shared machine the CPU ratio is the
steadier of the two.

    scripts/netns .venv/bin/python3 bench/worker_render.py [--runs N]
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_env import print_machine

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [
    str(ROOT / "clips-worker"),
    str(ROOT / "clips-worker" / "tests" / "helpers"),
    str(ROOT / "tests" / "fakes"),
]

from clips_openai_fake import ClipsOpenAIFake  # noqa: E402
from kelo_clips.clips import engine as clip_engine  # noqa: E402
from talk_media import TALK_SENTENCES, spoken_talk  # noqa: E402
from worker_process import WorkerProcess  # noqa: E402

KEY = "sk-bench-0123456789abcdefghij"


def cpu_seconds(pid: int) -> float:
    """User and system time of a process and its waited-for children."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return sum(int(v) for v in fields[11:15]) / os.sysconf("SC_CLK_TCK")


def children_cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def render_in_worker(worker: WorkerProcess, source: Path) -> tuple[str, float, float, float]:
    """Upload, then poll the job; returns (job id, render seconds, render CPU seconds,
    whole job seconds)."""
    assert worker.process is not None
    pid = worker.process.pid
    token = worker.token()
    began = time.monotonic()
    with source.open("rb") as handle:
        reply = worker.post(
            "/api/jobs",
            token=token,
            files={"file": (source.name, handle)},
            data={"count": "3", "min_seconds": "20", "max_seconds": "40"},
        )
    reply.raise_for_status()
    job_id = reply.json()["job_id"]
    render_began = None
    while True:
        job = worker.get(f"/api/jobs/{job_id}").json()
        now = time.monotonic()
        if render_began is None and job["progress"] >= 72:
            render_began, cpu_began = now, cpu_seconds(pid)
        if job["status"] != "processing":
            break
        time.sleep(0.02)
    if job["status"] != "done":
        raise SystemExit(f"job failed: {job['message']}")
    assert render_began is not None
    return job_id, now - render_began, cpu_seconds(pid) - cpu_began, now - began


def render_directly(source: Path, out_dir: Path, clips: list[dict]) -> tuple[float, float]:
    """The worker's ffmpeg command for each clip, run here; returns (seconds, CPU seconds)."""
    began, cpu_began = time.monotonic(), children_cpu_seconds()
    for clip in clips:
        start, length = clip["start"], clip["end"] - clip["start"]
        subprocess.run(
            [
                "ffmpeg",
                "-hide_banner",
                "-loglevel",
                "error",
                "-y",
                "-ss",
                f"{start:.3f}",
                "-i",
                str(source),
                "-t",
                f"{length:.3f}",
                "-vf",
                f"{clip_engine.VIDEO_FILTER},subtitles='{clip['subtitles']}'",
                "-c:v",
                "libx264",
                *clip_engine.ENCODER_SETTINGS["libx264"],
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
                "direct_" + clip["file"],
            ],
            cwd=out_dir,
            check=True,
        )
    return time.monotonic() - began, children_cpu_seconds() - cpu_began


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    scratch = Path(tempfile.mkdtemp(prefix="kelo-bench-render-"))
    print_machine()
    try:
        source, words = spoken_talk(scratch / "media", TALK_SENTENCES * 3, rate=30, size="1920x1080")
        duration = float(
            subprocess.run(
                ["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", str(source)],
                check=True,
                capture_output=True,
                text=True,
            ).stdout
        )
        print(f"source: {duration:.1f} s, 1920x1080, 30 fps, {source.stat().st_size / 2**20:.1f} MiB", flush=True)
        rows = []
        with ClipsOpenAIFake() as fake:
            for run in range(args.runs):
                data_root = scratch / f"data{run}"
                data_root.mkdir()
                fake.transcripts = [[{"word": w.word, "start": w.start, "end": w.end} for w in words]]
                worker = WorkerProcess(data_root, OPENAI_API_KEY=KEY, KELO_OPENAI_BASE_URL=fake.api_base)
                worker.start()
                try:
                    job_id, in_worker, worker_cpu, whole = render_in_worker(worker, source)
                finally:
                    worker.stop()
                out_dir = data_root / "output" / job_id
                manifest = json.loads((out_dir / "manifest.json").read_text(encoding="utf-8"))
                clips = manifest["clips"]
                direct, direct_cpu = render_directly(source, out_dir, clips)
                seconds = sum(c["end"] - c["start"] for c in clips)
                rows.append((in_worker / direct, worker_cpu / direct_cpu))
                print(
                    f"run {run + 1}: {len(clips)} clips, {seconds:.1f} s of video; "
                    f"worker render {in_worker:.2f} s ({worker_cpu:.1f} s CPU), "
                    f"direct ffmpeg {direct:.2f} s ({direct_cpu:.1f} s CPU), "
                    f"ratio {in_worker / direct:.3f} ({worker_cpu / direct_cpu:.3f} CPU); "
                    f"whole job {whole:.2f} s",
                    flush=True,
                )
        for i, name in enumerate(("wall-clock", "CPU-time")):
            ratios = [row[i] for row in rows]
            print(
                f"median {name} ratio worker/direct: {statistics.median(ratios):.3f} "
                f"(min {min(ratios):.3f}, max {max(ratios):.3f})"
            )
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
