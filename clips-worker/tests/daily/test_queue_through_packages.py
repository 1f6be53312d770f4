"""An approved daily batch through the real publishing packages: exports for
YouTube and Instagram (the platform fake), copy and edit plans (the OpenAI
fake), and the postings that land in the queue."""

from __future__ import annotations

import itertools
import shutil
import subprocess
import sys
from collections.abc import Iterator
from datetime import timedelta

import pytest

from creative_openai import CreativeOpenAIFake
from daily_worker import DOCS, PLAN, STAND_IN
from discovery_fake import DiscoveryFake
from kelo_clips.core.clock import parse_instant, utc_now
from kelo_clips.daily.service import Daily
from kelo_clips.discovery.imports import Downloads
from kelo_clips.review.service import Packages
from small_renders import small_renders as small_renders
from studio import Studio, wait_for

COPY = {"variants": [{"title": "Fresh take", "caption": "A calm caption."}], "chosen": 0, "reason": "Clear."}
EDIT = {"hook": "Wait for it", "cover_index": 1, "trim_head": 0.0, "trim_tail": 0.0}


class TinyClips:
    """Cuts `count` real four-second clips, whatever the source."""

    def __init__(self, count: int) -> None:
        self.count = count

    def __call__(self, source, work_dir, out_dir, request, progress, save_manifest):
        out_dir.mkdir(parents=True)
        first = out_dir / "clip_01.mp4"
        subprocess.run(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "smptebars=size=90x160:rate=5",
             "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050", "-t", "4.5",
             "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", str(first)],
            check=True,
        )  # fmt: skip
        entries = []
        for n in range(1, self.count + 1):
            name = f"clip_{n:02d}.mp4"
            if n > 1:
                shutil.copyfile(first, out_dir / name)
            entries.append({"file": name, "start": 0.0, "end": 4.5, "title": f"Clip {n}", "caption": "Its caption"})
        save_manifest(out_dir / "manifest.json", {"clips": entries})
        return entries, 600.0


@pytest.fixture
def archive(monkeypatch: pytest.MonkeyPatch) -> Iterator[DiscoveryFake]:
    with DiscoveryFake() as fake:
        monkeypatch.setenv("KELO_ARCHIVE_BASE_URL", fake.base_url)
        fake.archive_docs = list(DOCS)
        yield fake


@pytest.mark.usefixtures("small_renders")
def test_two_platforms_and_ten_clips_give_twenty_spaced_postings(
    studio: Studio, openai: CreativeOpenAIFake, archive: DiscoveryFake
) -> None:
    openai.answers["kelo_post_copy"] = lambda _body: COPY
    openai.answers["kelo_platform_edit"] = lambda _body: EDIT
    for platform in ("youtube", "instagram"):
        studio.connect(platform)
    studio.state.clip_jobs.pipeline = TinyClips(10)
    studio.state.discovery.downloads = Downloads(command=(sys.executable, str(STAND_IN), "video"))

    assert studio.post("/api/daily/settings", PLAN).status_code == 200
    suggestion = studio.post("/api/daily/find").json()
    (batch,) = suggestion["batches"]
    assert set(suggestion["accounts"]) == {"youtube", "instagram"}
    body = {"revision": batch["revision"], "authorized": True, "publish": True, "accounts": suggestion["accounts"]}
    started = utc_now()
    reply = studio.post(f"/api/daily/{batch['day']}/approve", body)
    assert reply.status_code == 200, reply.text

    daily = studio.state.context.get(Daily)
    wait_for(lambda: not daily.active, limit=240)
    ended = utc_now()
    batch = studio.get("/api/daily").json()["batches"][0]
    assert batch["status"] == "queued", batch
    assert batch["message"].startswith("10 of 10 requested clips queued to each of 2 accounts.")

    postings = studio.rows("SELECT platform, scheduled_at, status, job_id FROM postings")
    assert len(postings) == 20 and {p["status"] for p in postings} == {"approved"}
    assert {p["job_id"] for p in postings} == {batch["job_id"]}
    for platform in ("youtube", "instagram"):
        times = sorted(parse_instant(p["scheduled_at"]) for p in postings if p["platform"] == platform)
        assert len(times) == 10
        assert started + timedelta(minutes=5) <= times[0] <= ended + timedelta(minutes=5)
        assert all(b - a == timedelta(minutes=90) for a, b in itertools.pairwise(times))
    packages = studio.state.context.get(Packages)
    assert packages.state(batch["package_id"])["status"] == "queued"
    assert {c["status"] for c in packages.children(batch["package_id"])} == {"queued"}
    assert not packages.batch_flag.is_set()
