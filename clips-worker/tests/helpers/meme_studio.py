"""A live worker for the meme studio, with the OpenAI fake (ideas and images)
and the YouTube search of the discovery fake."""

from __future__ import annotations

import json
import sys
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest
import requests

from creative_openai import answer
from creative_openai import openai as openai
from discovery_fake import DiscoveryFake
from kelo_clips.discovery.imports import Downloads
from kelo_clips.memes.service import Memes
from live_worker import LiveWorker
from openai_fake import OpenAIFake
from platform_fixtures import clean_env as clean_env

STAND_IN = Path(__file__).parents[1] / "discovery" / "stand_in_downloader.py"
LINES = [
    "me checking my bank app after one iced coffee like it owes me money",
    "when the group chat goes silent right after i send the long voice note",
    "my brain at 3am replaying a wave from 2019 in full hd",
]


class Clock:
    def __init__(self) -> None:
        self.now = 1_800_000_000.0

    def __call__(self) -> float:
        return self.now


class Studio:
    """The live worker and its meme service, with helpers for batches."""

    def __init__(self, live: LiveWorker, openai: OpenAIFake, youtube: DiscoveryFake) -> None:
        self.live = live
        self.openai = openai
        self.youtube = youtube
        self.memes = live.state.context.get(Memes)
        self.clock = Clock()
        self.memes.clock = self.clock
        live.state.discovery.downloads = Downloads(command=(sys.executable, str(STAND_IN), "video"))

    @property
    def output(self) -> Path:
        return self.live.state.paths.output

    def script_ideas(self, lines: list[str] = LINES, **extra: Any) -> None:
        ideas = [{"line": line, "caption": f"caption {i}", "reason": f"reason {i}"} for i, line in enumerate(lines)]
        self.openai.script_responses(
            answer({"ideas": ideas, "visual_prompt": "a goose in a laundromat", "segments": [], **extra})
        )

    def generate(self, files: list[tuple[str, Path]] = (), **fields: str) -> requests.Response:
        handles = [(name, (path.name, path.read_bytes())) for name, path in files]
        return self.live.post("/api/memes/generate", data=fields, files=handles or None)

    def finish(self, reply: requests.Response) -> dict[str, Any]:
        assert reply.status_code == 200, reply.text
        self.memes.threads[-1].join()
        return self.live.get(f"/api/memes/jobs/{reply.json()['id']}").json()

    def idea_requests(self) -> list[dict[str, Any]]:
        return [r.json() for r in self.openai.response_requests()]

    def idea_payload(self, index: int = -1) -> dict[str, Any]:
        return json.loads(self.idea_requests()[index]["input"][0]["content"][0]["text"])


@pytest.fixture
def youtube(clean_env: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[DiscoveryFake]:
    with DiscoveryFake() as fake:
        monkeypatch.setenv("KELO_YOUTUBE_BASE_URL", fake.base_url)
        yield fake


@pytest.fixture
def studio(
    tmp_path: Path, clean_env: Path, openai: OpenAIFake, youtube: DiscoveryFake, monkeypatch: pytest.MonkeyPatch
) -> Iterator[Studio]:
    monkeypatch.setenv("KELO_CLIPS_DATA_DIR", str(tmp_path / "data"))
    monkeypatch.setenv("KELO_DISABLE_SCHEDULER", "1")
    monkeypatch.delenv("KELO_IMAGE_MODEL", raising=False)
    live = LiveWorker()
    yield Studio(live, openai, youtube)
    live.close()
