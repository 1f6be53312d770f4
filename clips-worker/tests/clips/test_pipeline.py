"""The clip pipeline's steps and progress with stand-ins for the video tools,
the OpenAI calls and rendering (real rendering is covered end to end)."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

import pytest

from kelo_clips.clips import engine as clip_engine
from kelo_clips.clips.engine import ClipError, ClipRequest
from kelo_clips.media import tools as media_tools

KEY = "sk-test-0123456789abcdefghij"
CUES = ["why", "but", "secret", "actually", "wait?", "finally!"]


def talk(duration: float) -> list[dict[str, Any]]:
    """A word every 0.4 s, a cue now and then, a 2.5 s pause after every 30 words."""
    words, at, n = [], 0.0, 0
    while at + 0.3 < duration:
        words.append({"word": CUES[n % 6] if n % 7 == 0 else f"word{n}", "start": at, "end": at + 0.3})
        n += 1
        at += 2.9 if n % 30 == 0 else 0.4
    return words


class Service:
    """Answers each transcription chunk from one long word list."""

    def __init__(self, words: list[dict[str, Any]], answer: Any) -> None:
        self.words = words
        self.answer = answer
        self.chunks = 0
        self.asked: list[tuple[str, list[dict[str, Any]]]] = []

    def transcribe_words(self, audio: Path) -> list[dict[str, Any]]:
        offset = 480.0 * int(audio.stem.split("_")[1])
        self.chunks += 1
        return [
            dict(w, start=w["start"] - offset, end=w["end"] - offset) if "end" in w else w
            for w in self.words
            if offset <= w.get("start", 0) < offset + 480
        ]

    def respond(self, model: str, instructions: str, text: str) -> str:
        items = json.loads(text)
        self.asked.append((model, items))
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer(items)


def ratings(hook: int, payoff: int, emotion: int, standalone: int, editability: int) -> dict[str, int]:
    return dict(hook=hook, payoff=payoff, emotion=emotion, standalone=standalone, editability=editability)


def rate_every(values: dict[str, int], fence: bool = False):
    def answer(items: list[dict[str, Any]]) -> str:
        text = json.dumps({"clips": [{"id": i["id"], "ratings": values, "title": "T"} for i in items[:12]]})
        return f"```json\n{text}\n```" if fence else text

    return answer


@pytest.fixture
def run(tmp_path: Path, monkeypatch: pytest.MonkeyPatch):
    """Runs the pipeline on a stand-in source of `duration` seconds."""
    monkeypatch.setenv("OPENAI_API_KEY", KEY)
    monkeypatch.setattr(media_tools, "engine_ready", lambda: True)
    audio_bytes = {"size": 4096}

    def fake_tool(args: list[str], **_: Any) -> media_tools.ToolResult:
        Path(args[-1]).write_bytes(b"\xff" * audio_bytes["size"])
        return media_tools.ToolResult("", "")

    monkeypatch.setattr(media_tools, "run_tool", fake_tool)
    monkeypatch.setattr(
        clip_engine, "render_clip", lambda number, candidate, *_: clip_engine._clip_entry(candidate, number)
    )
    monkeypatch.setattr(media_tools, "whole_clip", lambda _clip, _seconds: True)

    def go(duration: float, service: Service, request: ClipRequest, audio_size: int = 4096):
        audio_bytes["size"] = audio_size
        monkeypatch.setattr(
            media_tools,
            "probe",
            lambda _source: {
                "format": {"duration": str(duration)},
                "streams": [{"codec_type": "video", "width": 1920, "height": 1080}, {"codec_type": "audio"}],
            },
        )
        progress: list[tuple[str, int]] = []
        saved: dict[str, Any] = {}
        entries, got = clip_engine.run_pipeline(
            tmp_path / "source.mp4",
            tmp_path / "work",
            tmp_path / "out",
            request,
            lambda text, percent: progress.append((text, percent)),
            lambda path, manifest: saved.update(path=path, manifest=manifest),
            service_factory=lambda key: service,
        )
        assert got == duration and saved["manifest"] == {"clips": entries}
        return entries, progress

    return go


def overlap_share(a: dict[str, Any], b: dict[str, Any]) -> float:
    overlap = max(0.0, min(a["end"], b["end"]) - max(a["start"], b["start"]))
    return overlap / max(1.0, min(a["end"] - a["start"], b["end"] - b["start"]))


def test_a_half_hour_talk(run, tmp_path: Path) -> None:
    service = Service(talk(1800), rate_every(ratings(5, 4, 4, 4, 3)))
    entries, progress = run(1800.0, service, ClipRequest(count=5, minimum=20, maximum=60))
    assert service.chunks == 4
    [(model, items)] = service.asked
    assert model == "gpt-4o-mini" and 0 < len(items) <= 24
    assert all(len(i["transcript"]) <= 1600 for i in items)
    assert progress == [
        ("Inspecting video", 3),
        ("Transcribed segment 1/4", 20),
        ("Transcribed segment 2/4", 31),
        ("Transcribed segment 3/4", 42),
        ("Transcribed segment 4/4", 53),
        ("Finding candidate moments", 55),
        (f"Applied fixed highlight rubric to {len(items)} candidates", 70),
        ("Editing and captioning", 72),
        ("Rendered clip 1/5", 77),
        ("Rendered clip 2/5", 82),
        ("Rendered clip 3/5", 88),
        ("Rendered clip 4/5", 93),
        ("Rendered clip 5/5", 99),
        ("Finished", 100),
    ]
    assert [e["file"] for e in entries] == [f"clip_0{i}.mp4" for i in range(1, 6)]
    assert all(e["selection"] == "rubric-v1" and e["score"] == 83 for e in entries)
    assert all(overlap_share(a, b) <= 0.25 for a in entries for b in entries if a is not b)
    # word times are shifted back to the source's timeline
    transcript = json.loads((tmp_path / "work" / "transcript.json").read_text(encoding="utf-8"))
    assert transcript[-1]["start"] > 1440 and transcript == sorted(transcript, key=lambda w: w["start"])
    assert not list((tmp_path / "work").glob("audio_*.mp3"))


@pytest.mark.parametrize(
    "answer,selection,fell_back",
    [
        (rate_every(ratings(5, 5, 5, 5, 2), fence=True), "rubric-v1", False),
        (lambda items: "Ratings follow. " + rate_every(ratings(5, 5, 5, 5, 5))(items) + " Done.", "rubric-v1", False),
        (rate_every(ratings(6, 5, 5, 5, 5)), "transcript", True),  # every entry out of range
        (rate_every(ratings(3, 3, 3, 3, 3)), "transcript", True),  # every entry under the bar
        (lambda items: "no json here", "transcript", True),
        (ConnectionError("offline"), "transcript", True),
    ],
)
def test_scoring_answers_and_the_excerpt_fallback(run, answer, selection, fell_back) -> None:
    service = Service(talk(300), answer)
    entries, progress = run(300.0, service, ClipRequest(count=3, minimum=20, maximum=40))
    assert {e["selection"] for e in entries} == {selection} and len(entries) == 3
    texts = [text for text, _ in progress]
    assert ("Preparing transcript excerpts for review" in texts) == fell_back
    if fell_back:
        # unscored excerpts keep their time order: the earliest that do not overlap
        assert [e["score"] for e in entries] == [None] * 3
        assert entries == sorted(entries, key=lambda e: e["start"]) and entries[0]["start"] == 0
        assert {e["reason"] for e in entries} == {"Transcript excerpt prepared for review."}
        assert "ratings" not in entries[0]


@pytest.mark.parametrize(
    "duration,words,audio_size,message",
    [
        (30.0, talk(30), 500, clip_engine.NO_AUDIO),  # a near-empty audio chunk
        (30.0, [], 4096, clip_engine.NO_WORDS),
        (30.0, [{"word": " ", "start": 1, "end": 2}, {"word": "x"}], 4096, clip_engine.NO_WORDS),
        (18000.5, [], 4096, clip_engine.TOO_LONG),
        (0.0, [], 4096, clip_engine.NOT_PLAYABLE),
        (30.0, talk(8), 4096, clip_engine.NO_CANDIDATES),  # too little speech for a 20 s clip
    ],
)
def test_pipeline_failures(run, duration, words, audio_size, message) -> None:
    with pytest.raises(ClipError) as failure:
        run(
            duration,
            Service(words, rate_every(ratings(5, 5, 5, 5, 5))),
            ClipRequest(count=3, minimum=20, maximum=40),
            audio_size=audio_size,
        )
    assert str(failure.value) == message


def test_missing_key_and_tools(run, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.delenv("OPENAI_API_KEY")
    with pytest.raises(ClipError, match="^Set OPENAI_API_KEY in .env. Never paste it into a public website.$"):
        run(30.0, Service([], None), ClipRequest(count=3, minimum=20, maximum=40))
    monkeypatch.setattr(media_tools, "engine_ready", lambda: False)
    with pytest.raises(ClipError, match=f"^{media_tools.REPAIR_MESSAGE}$"):
        run(30.0, Service([], None), ClipRequest(count=3, minimum=20, maximum=40))


def test_a_clip_that_comes_out_short_fails_the_job(run, monkeypatch: pytest.MonkeyPatch) -> None:
    checked: list[float] = []
    monkeypatch.setattr(media_tools, "whole_clip", lambda _clip, seconds: checked.append(seconds) or len(checked) < 2)
    with pytest.raises(ClipError, match=f"^{clip_engine.INCOMPLETE}$"):
        run(1800.0, Service(talk(1800), rate_every(ratings(5, 4, 4, 4, 3))), ClipRequest(3, 20, 60))
    assert len(checked) == 2 and all(20 <= s <= 60 for s in checked)


def test_encoder_setting(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> None:
    monkeypatch.setenv("KELO_VIDEO_ENCODER", "libx265")
    candidate = clip_engine.Candidate(0, 20, "t", "t", "h", "c")
    with pytest.raises(ClipError, match="^KELO_VIDEO_ENCODER must be libx264 or h264_nvenc.$"):
        clip_engine.render_clip(1, candidate, tmp_path / "s.mp4", tmp_path, [])
    assert not list(tmp_path.iterdir())
