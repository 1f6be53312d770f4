"""Publishing package preparation against the same FFmpeg commands run directly.

Generates a 30-second 1080x1920 30 fps clip (FFmpeg test pattern and a
tone), then prepares one publishing package for four connected platforms
(YouTube, Instagram, Facebook, TikTok) with the worker's package service
in this process: copy and edit plans come from the OpenAI fake on
loopback, everything else (preview frames, four renders with hook and
cover, fingerprints, the package records) is the worker's own. Every
external command the preparation runs is recorded; the very same commands
are then run again one after the other and timed. The ratio package /
direct is the worker's own cost around FFmpeg.

    .venv/bin/python3 bench/packages.py [--runs N]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [
    str(ROOT / "clips-worker"),
    str(ROOT / "clips-worker" / "tests" / "helpers"),
    str(ROOT / "tests" / "fakes"),
]

from creative_openai import CreativeOpenAIFake  # noqa: E402
from kelo_clips.accounts.service import Identity  # noqa: E402
from kelo_clips.core.db import Database, migrate  # noqa: E402
from kelo_clips.core.settings import DataPaths  # noqa: E402
from kelo_clips.media import tools as media_tools  # noqa: E402
from kelo_clips.post_copy import creative  # noqa: E402
from kelo_clips.post_copy.service import PostCopy  # noqa: E402
from kelo_clips.review.service import Packages  # noqa: E402
from kelo_clips.schema import MIGRATIONS  # noqa: E402

KEY = "sk-bench-0123456789abcdefghij"
PLATFORMS = ("youtube", "instagram", "facebook", "tiktok")
COPY = {"variants": [{"title": "Fresh take", "caption": "A calm caption."}], "chosen": 0, "reason": "Clear."}
PLAN = {"hook": "Wait for the end", "cover_index": 1, "trim_head": 0.4, "trim_tail": 0.6}


class Accounts:
    """Four connected accounts without measurement history."""

    def identity(self, platform: str) -> Identity:
        return Identity(False)

    def account(self, platform: str) -> object:
        return object()


class Queue:
    def accounts_view(self) -> dict[str, dict[str, Any]]:
        return {p: {"connected": True, "account": f"{p} account"} for p in PLATFORMS}


def make_clip(output: Path) -> tuple[str, str]:
    job_id = "0123456789abcdef01"
    folder = output / job_id
    folder.mkdir(parents=True)
    subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
         "-f", "lavfi", "-i", "testsrc2=size=1080x1920:rate=30",
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
         "-t", "30", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "fast", "-crf", "20",
         "-c:a", "aac", str(folder / "clip_01.mp4")],
        check=True,
    )  # fmt: skip
    entry = {"file": "clip_01.mp4", "start": 0, "end": 30, "title": "A clip", "caption": "Its caption"}
    (folder / "manifest.json").write_text(json.dumps({"clips": [entry]}))
    return job_id, "clip_01.mp4"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--runs", type=int, default=3)
    runs = parser.parse_args().runs

    recorded: list[list[str]] = []
    run_tool = media_tools.run_tool

    def recording(args: list[str], *rest: Any, **options: Any) -> Any:
        recorded.append([media_tools.find_tool(args[0]) or args[0], *args[1:]])
        return run_tool(args, *rest, **options)

    media_tools.run_tool = recording  # type: ignore[assignment]

    with tempfile.TemporaryDirectory() as temp, CreativeOpenAIFake() as fake:
        root = Path(temp)
        paths = DataPaths(root=root, work=root / "work", output=root / "output", local=root / ".local")
        for folder in (paths.work, paths.output, paths.local):
            folder.mkdir(parents=True)
        os.environ.update(OPENAI_API_KEY=KEY, KELO_OPENAI_BASE_URL=fake.api_base, KELO_COPY_MODEL="gpt-5-mini")
        creative.use_key_refresh(None)
        fake.answers["kelo_post_copy"] = lambda _body: COPY
        fake.answers["kelo_platform_edit"] = lambda _body: PLAN
        db = Database(paths.database)
        migrate(db, MIGRATIONS)
        accounts = Accounts()
        post_copy = PostCopy(db, paths, accounts)  # type: ignore[arg-type]
        packages = Packages(
            db, paths, accounts, Queue(), post_copy,  # type: ignore[arg-type]
            creator_options=lambda _account: {"privacy_level_options": ["PUBLIC_TO_EVERYONE"],
                                              "max_video_post_duration_sec": 600},
        )  # fmt: skip
        job_id, filename = make_clip(paths.output)

        package_times: list[float] = []
        direct_times: list[float] = []
        for run in range(runs):
            recorded.clear()
            began = time.monotonic()
            state = packages.build(f"{run:020x}", job_id, filename, "UTC")
            package_times.append(time.monotonic() - began)
            if state["status"] != "ready":
                raise SystemExit(f"preparation failed: {state.get('message')}")
            commands = list(recorded)
            began = time.monotonic()
            for args in commands:
                subprocess.run(args, check=True, capture_output=True)
            direct_times.append(time.monotonic() - began)
        lengths = [p["duration"] for p in state["posts"]]

    package, direct = statistics.median(package_times), statistics.median(direct_times)
    print(f"clip: 30 s, 1080x1920, 30 fps; exports {lengths} s for {', '.join(PLATFORMS)}")
    renders = sum(1 for c in commands if Path(c[0]).name == "ffmpeg")
    print(f"commands per package: {len(commands)} ({renders} ffmpeg, the rest ffprobe)")
    print(
        f"package preparation: median {package:.2f} s over {runs} runs ({', '.join(f'{t:.2f}' for t in package_times)})"
    )
    print(f"same commands direct: median {direct:.2f} s ({', '.join(f'{t:.2f}' for t in direct_times)})")
    print(f"ratio package / direct: {package / direct:.3f}")


if __name__ == "__main__":
    main()
