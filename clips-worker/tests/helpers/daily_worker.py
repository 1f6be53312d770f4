"""A worker in this process for the daily clips tests: the discovery providers' fake
(the plan searches Movies), a stand-in downloader and clip pipeline, a clock
the test moves, and a stand-in for the publishing packages."""

from __future__ import annotations

import sys
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from datetime import UTC, datetime, timedelta
from pathlib import Path
from typing import Any

from discovery_fake import DiscoveryFake
from kelo_clips.clips.engine import ClipError, ClipRequest
from kelo_clips.daily.service import Daily
from kelo_clips.discovery.imports import Downloads
from live_worker import LiveWorker

STAND_IN = Path(__file__).parent.parent / "discovery" / "stand_in_downloader.py"
KEY = "sk-test-0123456789abcdefghij"
# 08:59 in Los Angeles (UTC-8 before the switch to summer time).
BEFORE_NINE = datetime(2026, 3, 2, 16, 59, tzinfo=UTC)
DOCS = [{"identifier": f"film{n}", "title": f"Film {n}", "downloads": 100 - n} for n in range(3)]
PLAN = {"enabled": True, "provider": "movies", "query": "noir", "count": 10}
ACCOUNTS = {"youtube": "Clip Channel", "instagram": "Instagram Professional: 17841"}


@dataclass
class Clock:
    moment: datetime = BEFORE_NINE

    def now(self) -> datetime:
        return self.moment

    def advance(self, **delta: float) -> None:
        self.moment += timedelta(**delta)


class StubPipeline:
    """Writes `clips` clip files and their manifest from whatever source it is given,
    or fails with `failure`."""

    def __init__(self, clips: int = 12) -> None:
        self.clips = clips
        self.failure: str | None = None
        self.requests: list[ClipRequest] = []

    def __call__(self, source, work_dir, out_dir, request, progress, save_manifest):
        self.requests.append(request)
        if self.failure is not None:
            raise ClipError(self.failure)
        out_dir.mkdir(parents=True)
        entries = []
        for n in range(1, self.clips + 1):
            (out_dir / f"clip_{n:02d}.mp4").write_bytes(b"clip")
            entries.append({"start": 0.0, "end": 30.0, "file": f"clip_{n:02d}.mp4"})
        save_manifest(out_dir / "manifest.json", {"clips": entries})
        return entries, 600.0


class Flag:
    def __init__(self) -> None:
        self.held = False

    def try_set(self) -> bool:
        if self.held:
            return False
        self.held = True
        return True

    def clear(self) -> None:
        self.held = False

    def is_set(self) -> bool:
        return self.held


@dataclass
class StandInPackages:
    """Builds one child package per clip with a post for every connected
    platform, all proposed for one far-off time; records submissions."""

    accounts: Callable[[], dict[str, str]]
    batch_flag: Flag = field(default_factory=Flag)
    states: dict[str, dict[str, Any]] = field(default_factory=dict)
    submitted: list[tuple[list[str], bool, bool]] = field(default_factory=list)
    during_build: Callable[[], None] = lambda: None
    outcome: dict[str, Any] = field(default_factory=lambda: {"status": "ready", "message": "ready"})

    def build_batch(self, key: str, clips: list[dict[str, Any]], timezone: str) -> dict[str, Any]:
        try:
            assert self.batch_flag.is_set()
            self.during_build()
            keys = []
            for n, clip in enumerate(clips):
                child = f"{key[:16]}{n:04d}"
                posts = [
                    {"platform": p, "account": a, "scheduled_at": "2031-01-01T00:00:00+00:00"}
                    for p, a in self.accounts().items()
                ]
                self.states[child] = {"id": child, "status": "ready", **clip, "posts": posts, "created": 0}
                keys.append(child)
            self.states[key] = {"id": key, "batch_keys": keys, "timezone": timezone, **self.outcome}
            return dict(self.states[key])
        finally:
            self.batch_flag.clear()

    def state(self, key: str) -> dict[str, Any] | None:
        return self.states.get(key)

    def save(self, state: dict[str, Any]) -> None:
        self.states[state["id"]] = state

    def children(self, key: str) -> list[dict[str, Any]]:
        return [dict(self.states[k]) for k in self.states[key]["batch_keys"]]

    def submit_many(self, keys: list[str], consent: bool) -> list[dict[str, Any]]:
        self.submitted.append((keys, consent))
        return [{"id": k} for k in keys]

    def mark_queued(self, key: str) -> None:
        self.states[key]["status"] = "queued"


class DailyWorker:
    def __init__(self, live: LiveWorker, clock: Clock, fake: DiscoveryFake, stand_in: Path) -> None:
        self.live = live
        self.clock = clock
        self.fake = fake
        self.state = live.state
        self.daily = live.state.context.get(Daily)
        self.daily.now = clock.now
        self.pipeline = StubPipeline()
        live.state.clip_jobs.pipeline = self.pipeline
        self.release = stand_in.parent / "release"
        live.state.discovery.downloads = Downloads(command=(sys.executable, str(STAND_IN), f"wait:{self.release}"))
        self.packages = StandInPackages(self.daily.connected)
        self.daily.packages = self.packages

    def post(self, path: str, body: Any = None) -> Any:
        return self.live.post(path, json=body)

    def get(self) -> dict[str, Any]:
        return self.live.get("/api/daily").json()

    def batch(self, day: str) -> dict[str, Any]:
        return next(b for b in self.get()["batches"] if b["day"] == day)

    def connect(self, accounts: dict[str, str]) -> None:
        for platform, account in accounts.items():
            record = {"access_token": f"{platform}-token", "account": account, "saved_at": int(time.time())}
            if platform == "facebook":
                record["page_id"] = "page-1"
            self.state.vault.save(platform, record)

    def tick(self) -> None:
        self.state.discovery_loop.run_once()

    def suggest(self) -> dict[str, Any]:
        """Today's pending suggestion, found by a forced tick."""
        reply = self.post("/api/daily/find")
        assert reply.status_code == 200, reply.text
        return reply.json()["batches"][0]

    def approve(self, batch: dict[str, Any], **changes: Any) -> Any:
        body = {"revision": batch["revision"], "authorized": True, "publish": True, "accounts": ACCOUNTS, **changes}
        return self.post(f"/api/daily/{batch['day']}/approve", body)

    def settled(self, day: str, limit: float = 60) -> dict[str, Any]:
        """The day's batch once its processing has ended."""
        self.release.touch()
        deadline = time.monotonic() + limit
        while self.daily.active or self.batch(day)["status"] in ("generating", "preparing"):
            assert time.monotonic() < deadline, self.batch(day)
            time.sleep(0.05)
        return self.batch(day)
