"""Clip jobs end to end: a generated talk through the real worker, real
FFmpeg and the OpenAI fake, then what is on disk and what the API says."""

from __future__ import annotations

import json
import subprocess
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest

from clips_openai_fake import ClipsOpenAIFake, form_fields
from live_worker import LiveWorker, clip_job_env
from meme_media import probe
from small_renders import small_clips as small_clips
from talk_media import (
    TALK_SENTENCES,
    Spoken,
    count_near,
    frame_rgb,
    silent_video,
    spoken_talk,
    stream_written,
    top_level_boxes,
)
from worker_process import WorkerProcess

KEY = "sk-test-0123456789abcdefghij"
MINT = (0x79, 0xF5, 0xD9)  # the caption highlight, &H00D9F579 in ASS's blue-green-red order
LOWER_THIRD = range(1280, 1920, 2)
PORT = 8767  # beside the per-test workers on 8765
# The tests that read the one rendered talk run in one test process.
ONE_TALK = pytest.mark.xdist_group("clips-render-finished")


@dataclass
class Finished:
    worker: WorkerProcess
    fake: ClipsOpenAIFake
    job: dict[str, Any]
    words: list[Spoken]
    source: Path
    data_root: Path

    @property
    def out(self) -> Path:
        return self.data_root / "output" / self.job["id"]


def word_dicts(words: list[Spoken]) -> list[dict[str, Any]]:
    return [{"word": f" {w.word} ", "start": w.start, "end": w.end} for w in words]


def upload(worker: WorkerProcess, token: str, path: Path, **form: str) -> str:
    with path.open("rb") as handle:
        reply = worker.post("/api/jobs", token=token, files={"file": (path.name, handle)}, data=form)
    assert reply.status_code == 200, reply.text
    return reply.json()["job_id"]


@pytest.fixture(scope="module")
def finished(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Finished]:
    """One talk rendered into two clips; the tests below read the outcome."""
    media_dir = tmp_path_factory.mktemp("media")
    source, words = spoken_talk(media_dir, TALK_SENTENCES)
    data_root = tmp_path_factory.mktemp("data")
    with ClipsOpenAIFake() as fake:
        fake.api_keys = {KEY}
        fake.transcripts = [word_dicts(words)]
        env = dict(OPENAI_API_KEY=KEY, KELO_OPENAI_BASE_URL=fake.api_base)
        worker = WorkerProcess(data_root, port=PORT, **env).start()
        try:
            job_id = upload(worker, worker.token(), source, count="2", min_seconds="12", max_seconds="20")
            job = worker.wait_job(job_id)
            worker.stop()
            worker = WorkerProcess(data_root, port=PORT, **env).start()  # the checks below see a restarted worker
            yield Finished(worker, fake, job, words, source, data_root)
        finally:
            worker.stop()


@ONE_TALK
def test_job_finishes_with_scored_clips(finished: Finished) -> None:
    job = finished.job
    assert (job["status"], job["message"], job["progress"]) == ("done", "Ready to review", 100), job
    result = job["result"]
    assert result["input_size"] == finished.source.stat().st_size
    assert result["duration"] == round(float(probe(finished.source)["format"]["duration"]), 1)
    clips = result["clips"]
    assert [c["file"] for c in clips] == ["clip_01.mp4", "clip_02.mp4"]
    for clip in clips:
        assert clip["selection"] == "rubric-v1" and clip["score"] == 94
        assert 12 <= clip["end"] - clip["start"] <= 20
        assert clip["subtitles"] == clip["file"].replace(".mp4", ".ass")
    a, b = sorted(clips, key=lambda c: c["start"])
    assert max(0, a["end"] - b["start"]) <= 0.25 * min(a["end"] - a["start"], b["end"] - b["start"])


@ONE_TALK
def test_openai_sees_only_audio_and_excerpts(finished: Finished) -> None:
    [transcription] = finished.fake.requests("/v1/audio/transcriptions")
    fields = form_fields(transcription)
    assert (fields["model"], fields["response_format"], fields["timestamp_granularities[]"]) == (
        ["whisper-1"],
        ["verbose_json"],
        ["word"],
    )
    [(name, audio)] = fields["file"]
    assert name == "audio_000.mp3" and audio[:3] in (b"ID3", b"\xff\xfb", b"\xff\xf3")
    [scoring] = finished.fake.requests("/v1/responses")
    body = scoring.json()
    assert (body["model"], body["store"], body["max_output_tokens"]) == ("gpt-4o-mini", False, 3500)
    items = json.loads(body["input"])
    assert 1 <= len(items) <= 24 and {"id", "start", "end", "transcript"} == set(items[0])
    assert "untrusted transcript excerpts" in body["instructions"]


@ONE_TALK
def test_rendered_clips_are_vertical_h264_with_the_index_first(finished: Finished) -> None:
    for clip in finished.job["result"]["clips"]:
        path = finished.out / clip["file"]
        info = probe(path)
        video = next(s for s in info["streams"] if s["codec_type"] == "video")
        audio = next(s for s in info["streams"] if s["codec_type"] == "audio")
        assert (video["codec_name"], video["width"], video["height"], video["pix_fmt"]) == (
            "h264",
            1080,
            1920,
            "yuv420p",
        )
        assert video.get("sample_aspect_ratio", "1:1") == "1:1"
        assert (audio["codec_name"], audio["sample_rate"]) == ("aac", "48000")
        assert abs(float(info["format"]["duration"]) - (clip["end"] - clip["start"])) <= 0.1
        boxes = top_level_boxes(path)
        assert boxes.index("moov") < boxes.index("mdat"), boxes


@ONE_TALK
def test_captions_highlight_the_spoken_word(finished: Finished) -> None:
    clip = finished.job["result"]["clips"][0]
    start = clip["start"]
    inside = [w for w in finished.words if start + 1 < w.start and w.end < clip["end"] - 1]
    word = inside[len(inside) // 2]
    during = frame_rgb(finished.out / clip["file"], (word.start + word.end) / 2 - start)
    assert count_near(during, MINT, rows=LOWER_THIRD) > 300
    # the pause between two sentences, at least 0.3 s after the last word's tail
    gaps = [
        (a.end + 0.15, b.start)
        for a, b in zip(finished.words, finished.words[1:], strict=False)
        if b.start - a.end > 0.6 and start < a.end and b.start < clip["end"]
    ]
    assert gaps, "the clip holds no pause between sentences"
    quiet_at = (gaps[0][0] + gaps[0][1]) / 2 - start
    quiet = frame_rgb(finished.out / clip["file"], quiet_at)
    assert count_near(quiet, MINT, rows=LOWER_THIRD) == 0
    ass = (finished.out / clip["subtitles"]).read_text(encoding="utf-8-sig")
    assert ass.count("\\c&HD9F579&") == ass.count("Dialogue:") > 0


@ONE_TALK
def test_manifest_library_and_restart(finished: Finished) -> None:
    worker, job = finished.worker, finished.job
    clips = job["result"]["clips"]
    manifest = worker.get(f"/api/jobs/{job['id']}/files/manifest.json").json()
    assert manifest == {"clips": clips}
    on_disk = (finished.out / "manifest.json").read_text(encoding="utf-8")
    assert on_disk == json.dumps({"clips": clips}, indent=2, ensure_ascii=False)
    assert worker.get("/api/library").json() == [{"id": job["id"], "clips": clips}]
    assert worker.get(f"/api/jobs/{job['id']}").json() == {
        "id": job["id"],
        "status": "done",
        "progress": 100,
        "message": "Previously exported clips",
        "result": manifest,
    }
    clip = worker.get(f"/api/jobs/{job['id']}/files/clip_02.mp4")
    assert clip.status_code == 200 and clip.content == (finished.out / "clip_02.mp4").read_bytes()
    work = finished.data_root / "work"
    assert sorted(p.name for p in work.iterdir()) == [job["id"]]  # the source is gone
    transcript = json.loads((work / job["id"] / "transcript.json").read_text(encoding="utf-8"))
    assert transcript[0] == {
        "start": finished.words[0].start,
        "end": finished.words[0].end,
        "word": finished.words[0].word,
    }
    assert not list((work / job["id"]).glob("audio_*.mp3"))


NO_AUDIO = "No useful audio detected; the first version requires spoken audio."
NO_WORDS = "No spoken words found. This starter detects moments from speech; add vision/highlight detection later."
NOT_PLAYABLE = "Your file needs a playable video stream and a positive duration."


def test_sources_without_speech_fail_with_a_message(tmp_path: Path, start_worker) -> None:
    media_dir = tmp_path / "media"
    audio_only = media_dir / "audio.mkv"
    speech = silent_video(media_dir, 2, name="for-audio.mp4")
    subprocess.run(
        ["ffmpeg", "-loglevel", "error", "-i", str(speech), "-vn", "-c:a", "copy", str(audio_only)], check=True
    )
    not_video = media_dir / "notes.mov"
    not_video.write_bytes(b"these are not moving pictures" * 100)
    cases = [
        (silent_video(media_dir, 6), NO_WORDS),  # audio, but silence
        (silent_video(media_dir, 6, with_audio=False, name="mute.mkv"), NO_AUDIO),
        (audio_only, NOT_PLAYABLE),
        (not_video, NOT_PLAYABLE),
    ]
    with ClipsOpenAIFake() as fake:
        worker = start_worker(OPENAI_API_KEY=KEY, KELO_OPENAI_BASE_URL=fake.api_base)
        token = worker.token()
        for source, message in cases:
            job = worker.wait_job(upload(worker, token, source))
            assert (job["status"], job["message"], job["progress"]) == ("error", message, 0), source.name
        assert len(fake.requests("/v1/audio/transcriptions")) == 1  # only the silent track was sent
    work = worker.data_root / "work"
    assert len([p for p in work.iterdir() if p.is_file()]) == len(cases)  # each kept for a retry
    assert worker.get("/api/library").json() == []


def test_a_stream_written_recording_becomes_clips(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, small_clips: tuple[int, int]
) -> None:
    """In this process, with small clips: the recording's length and its cut
    are what is checked here, not the export format."""
    talk, words = spoken_talk(tmp_path / "media", TALK_SENTENCES[:5])
    recording = stream_written(talk)
    assert "duration" not in probe(recording)["format"]
    data_root = tmp_path / "data"
    with ClipsOpenAIFake() as fake:
        fake.api_keys = {KEY}
        fake.transcripts = [word_dicts(words)]
        clip_job_env(monkeypatch, data_root, KEY, fake.api_base)
        live = LiveWorker()
        try:
            with recording.open("rb") as handle:
                form = {"count": "1", "min_seconds": "12", "max_seconds": "20"}
                reply = live.post("/api/jobs", files={"file": (recording.name, handle)}, data=form)
            assert reply.status_code == 200, reply.text
            job = live.wait_job(reply.json()["job_id"])
        finally:
            live.close()
    assert (job["status"], job["message"]) == ("done", "Ready to review"), job
    assert abs(job["result"]["duration"] - float(probe(talk)["format"]["duration"])) <= 0.2
    [clip] = job["result"]["clips"]
    info = probe(data_root / "output" / job["id"] / clip["file"])
    video = next(s for s in info["streams"] if s["codec_type"] == "video")
    assert (video["width"], video["height"]) == small_clips
    assert abs(float(info["format"]["duration"]) - (clip["end"] - clip["start"])) <= 0.1


def test_a_cut_off_source_gives_whole_clips_of_what_it_holds(tmp_path: Path, start_worker) -> None:
    talk, words = spoken_talk(tmp_path / "media", TALK_SENTENCES)
    # The index first, as cameras and phones write it: a copy cut short still
    # announces the whole length.
    indexed = tmp_path / "indexed.mp4"
    subprocess.run(
        ["ffmpeg", "-loglevel", "error", "-i", str(talk), "-c", "copy", "-movflags", "+faststart", str(indexed)],
        check=True,
    )
    cut = tmp_path / "cut.mp4"
    cut.write_bytes(indexed.read_bytes()[: indexed.stat().st_size * 65 // 100])
    announced = float(probe(cut)["format"]["duration"])
    with ClipsOpenAIFake() as fake:
        fake.api_keys = {KEY}
        fake.transcripts = [word_dicts(words)]
        worker = start_worker(OPENAI_API_KEY=KEY, KELO_OPENAI_BASE_URL=fake.api_base)
        job = worker.wait_job(upload(worker, worker.token(), cut, count="3", min_seconds="12", max_seconds="20"))
    assert (job["status"], job["message"]) == ("done", "Ready to review"), job
    for clip in job["result"]["clips"]:
        streams = probe(worker.data_root / "output" / job["id"] / clip["file"])["streams"]
        assert {s["codec_type"] for s in streams} == {"video", "audio"}
        assert all(abs(float(s["duration"]) - (clip["end"] - clip["start"])) <= 0.25 for s in streams), streams
        assert clip["end"] <= job["result"]["duration"]
    assert job["result"]["duration"] < announced - 5


JAPANESE = ["字幕", "の", "テスト", "です", "日本語", "を", "話す", "動画", "編集", "します"]
WESTERN_FONTS = """<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <dir>/usr/share/fonts/truetype/liberation2</dir>
  <cachedir>{cache}</cachedir>
</fontconfig>
"""


def test_japanese_captions_show_their_glyphs_or_warn(tmp_path: Path) -> None:
    talk, spoken = spoken_talk(tmp_path / "media", TALK_SENTENCES[:5])
    words = [Spoken(w.start, w.end, JAPANESE[i % len(JAPANESE)]) for i, w in enumerate(spoken)]
    config = tmp_path / "fonts.conf"
    config.write_text(WESTERN_FONTS.format(cache=tmp_path / "font-cache"))
    frames: dict[str, bytes] = {}
    warnings: dict[str, str | None] = {}
    for fonts, extra in (("installed", {}), ("western", {"FONTCONFIG_FILE": str(config)})):
        data_root = tmp_path / fonts
        data_root.mkdir()
        with ClipsOpenAIFake() as fake:
            fake.api_keys = {KEY}
            fake.transcripts = [word_dicts(words)]
            # On the per-test port: the module's finished worker keeps its own.
            worker = WorkerProcess(data_root, OPENAI_API_KEY=KEY, KELO_OPENAI_BASE_URL=fake.api_base, **extra)
            worker.start()
            try:
                job = worker.wait_job(
                    upload(worker, worker.token(), talk, count="1", min_seconds="12", max_seconds="20")
                )
            finally:
                worker.stop()
        assert job["status"] == "done", job
        [clip] = job["result"]["clips"]
        warnings[fonts] = job["result"].get("warning")
        word = next(w for w in words if clip["start"] + 1 < w.start)
        frames[fonts] = frame_rgb(
            data_root / "output" / job["id"] / clip["file"], (word.start + word.end) / 2 - clip["start"]
        )
    assert warnings["installed"] is None
    assert warnings["western"] is not None and warnings["western"].startswith(
        "No installed font has the Japanese letters of these captions, so they show as empty boxes."
    )
    # The same caption drawn with glyphs and drawn as boxes differ across the caption area.
    start, end = 1280 * 1080 * 3, 1920 * 1080 * 3
    differing = sum(
        1
        for a, b in zip(frames["installed"][start:end:3], frames["western"][start:end:3], strict=True)
        if abs(a - b) > 60
    )
    assert differing > 2000, differing
