"""The clip engine: one long video in, up to twelve captioned vertical clips out.

Only compressed mono audio leaves the machine (for transcription, in
8-minute chunks) and only transcript excerpts with their times go to the
scoring model; the video itself is probed, cut and rendered locally.
"""

from __future__ import annotations

import json
import math
import os
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Protocol

from kelo_clips.clips import framing as clip_framing
from kelo_clips.clips import moments as clip_moments
from kelo_clips.clips import rubric as highlight_rubric
from kelo_clips.clips.moments import Candidate
from kelo_clips.core import openai_access
from kelo_clips.media import captions, fonts
from kelo_clips.media import tools as media_tools
from kelo_clips.media.transcript import Word
from kelo_clips.vault.desktop_key import openai_key

CHUNK_SECONDS = 480.0
# A trailing chunk shorter than this is transcribed with the chunk before it:
# on its own it holds no word and makes a near-empty audio file.
MIN_TAIL_SECONDS = 1.0
MIN_AUDIO_BYTES = 1024
MAX_SOURCE_SECONDS = 18000.0
RENDER_ERROR_TAIL = 1100
ENCODER_SETTINGS = {
    "libx264": ["-preset", "fast", "-crf", "17"],
    "h264_nvenc": ["-preset", "p4", "-rc", "vbr", "-cq", "18", "-b:v", "0"],
}
VIDEO_FILTER = "scale=1080:1920:force_original_aspect_ratio=increase:flags=lanczos,crop=1080:1920,setsar=1"
# The same frame fill with the crop's left edge moving over time.
FOLLOW_FILTER = "scale=1080:1920:force_original_aspect_ratio=increase:flags=lanczos,crop=1080:1920:x='{x}',setsar=1"

NO_KEY = "Set OPENAI_API_KEY in .env. Never paste it into a public website."
NOT_PLAYABLE = "Your file needs a playable video stream and a positive duration."
TOO_LONG = "Starter supports up to 5 hours of footage per upload."
NO_AUDIO = "No useful audio detected; the first version requires spoken audio."
NO_WORDS = "No spoken words found. This starter detects moments from speech; add vision/highlight detection later."
NO_CANDIDATES = "No suitable clip candidates found. Try a shorter requested duration or a more conversational video."
BAD_ENCODER = "KELO_VIDEO_ENCODER must be libx264 or h264_nvenc."
INCOMPLETE = "This video file looks incomplete. Upload the whole file again."

Progress = Callable[[str, int], None]


class ClipError(Exception):
    """A pipeline failure; the text is the job's message for the user."""


class OpenAIService(Protocol):
    def transcribe_words(self, audio: Path) -> list[dict[str, Any]]: ...

    def respond(self, model: str, instructions: str, text: str) -> str: ...


class OpenAIClient:
    """The engine's two OpenAI calls over the official client."""

    def __init__(self, api_key: str) -> None:
        self._client = openai_access.client(api_key)

    def transcribe_words(self, audio: Path) -> list[dict[str, Any]]:
        try:
            with audio.open("rb") as handle:
                result = self._client.audio.transcriptions.create(
                    model="whisper-1",
                    file=handle,
                    response_format="verbose_json",
                    timestamp_granularities=["word"],
                )
        except Exception as exc:
            raise ClipError(openai_access.failure_text(exc, "transcribe the audio")) from exc
        words = getattr(result, "words", None) or []
        return [w if isinstance(w, dict) else w.model_dump() for w in words]

    def respond(self, model: str, instructions: str, text: str) -> str:
        response = self._client.responses.create(
            model=model,
            instructions=instructions,
            input=text,
            store=False,
            max_output_tokens=highlight_rubric.MAX_OUTPUT_TOKENS,
        )
        return response.output_text


@dataclass(frozen=True)
class ClipRequest:
    count: int
    minimum: float
    maximum: float
    # "speaker" or "centre" asked; None keeps the centre crop and leaves the
    # manifest as it was. A clip's manifest says what was used: "speaker",
    # "subject" (the faces or people seen) or "centre".
    framing: str | None = None


def transcription_chunks(duration: float) -> list[tuple[float, float]]:
    """(offset, length) of each audio chunk to transcribe."""
    n = max(1, math.ceil(duration / CHUNK_SECONDS))
    if n > 1 and duration - CHUNK_SECONDS * (n - 1) < MIN_TAIL_SECONDS:
        n -= 1
    chunks = []
    for i in range(n):
        offset = CHUNK_SECONDS * i
        length = duration - offset if i == n - 1 else min(CHUNK_SECONDS, duration - offset)
        chunks.append((offset, length))
    return chunks


def _inspect(source: Path) -> tuple[float, dict[str, Any]]:
    try:
        info = media_tools.probe(source)
    except media_tools.MediaToolError as exc:
        if str(exc) == media_tools.REPAIR_MESSAGE:
            raise
        # ffprobe refuses files it cannot read at all; say so in the user's terms.
        raise ClipError(NOT_PLAYABLE) from exc
    streams = [s for s in info.get("streams", []) if isinstance(s, dict)]
    video = next((s for s in streams if s.get("codec_type") == "video"), None)
    duration = media_tools.source_duration(source, info) if video is not None else 0.0
    if video is None or not duration > 0:
        raise ClipError(NOT_PLAYABLE)
    # A cut-off copy announces more than it holds: moments end where its
    # packets do.
    duration = media_tools.playable_duration(source, info, duration)
    if not duration > 0:
        raise ClipError(INCOMPLETE)
    if duration > MAX_SOURCE_SECONDS:
        raise ClipError(TOO_LONG)
    if not any(s.get("codec_type") == "audio" for s in streams):
        raise ClipError(NO_AUDIO)
    return duration, {
        "width": video.get("width"),
        "height": video.get("height"),
        "rotation": clip_framing.rotation(video),
    }


def _transcribe(
    source: Path, work_dir: Path, duration: float, service: OpenAIService, progress: Progress
) -> list[Word]:
    chunks = transcription_chunks(duration)
    words: list[Word] = []
    for i, (offset, length) in enumerate(chunks):
        audio = work_dir / f"audio_{i:03d}.mp3"
        media_tools.run_tool(
            [
                "ffmpeg",
                "-hide_banner",
                "-loglevel",
                "error",
                "-y",
                "-ss",
                f"{offset:.3f}",
                "-i",
                str(source),
                "-t",
                f"{length:.3f}",
                "-vn",
                "-ac",
                "1",
                "-ar",
                "16000",
                "-codec:a",
                "libmp3lame",
                "-b:a",
                "48k",
                str(audio),
            ]
        )
        try:
            if not audio.is_file() or audio.stat().st_size < MIN_AUDIO_BYTES:
                raise ClipError(NO_AUDIO)
            for item in service.transcribe_words(audio):
                text, start, end = item.get("word"), item.get("start"), item.get("end")
                if not isinstance(text, str) or not text.strip():
                    continue
                if not isinstance(start, (int, float)) or not isinstance(end, (int, float)):
                    continue
                words.append(Word(float(start) + offset, float(end) + offset, text.strip()))
        finally:
            audio.unlink(missing_ok=True)
        progress(f"Transcribed segment {i + 1}/{len(chunks)}", 10 + 43 * (i + 1) // len(chunks))
    if not words:
        raise ClipError(NO_WORDS)
    return words


def _clip_entry(candidate: Candidate, number: int) -> dict[str, Any]:
    entry: dict[str, Any] = {
        "start": round(candidate.start, 1),
        "end": round(candidate.end, 1),
        "score": candidate.score,
    }
    if candidate.ratings is not None:
        entry["ratings"] = candidate.ratings
    entry.update(
        selection=candidate.selection,
        title=candidate.title,
        hook=candidate.hook,
        caption=candidate.caption,
        reason=candidate.reason,
        file=f"clip_{number:02d}.mp4",
        subtitles=f"clip_{number:02d}.ass",
    )
    return entry


def _crop_plan(
    request: ClipRequest, candidate: Candidate, source: Path, size: tuple[int, int] | None, words: list[Word]
) -> clip_framing.CropPlan | None:
    if request.framing == clip_framing.SPEAKER:
        return clip_framing.plan_crop(source, candidate.start, candidate.length, size, words)
    if request.framing == clip_framing.CENTRE:
        return clip_framing.CENTRE_PLAN
    return None


def render_clip(
    number: int,
    candidate: Candidate,
    source: Path,
    out_dir: Path,
    words: list[Word],
    crop: clip_framing.CropPlan | None = None,
) -> dict[str, Any]:
    encoder = os.environ.get("KELO_VIDEO_ENCODER") or "libx264"
    if encoder not in ENCODER_SETTINGS:
        raise ClipError(BAD_ENCODER)
    entry = _clip_entry(candidate, number)
    if crop is not None:
        if crop.detector is not None:
            entry["face_detector"] = crop.detector
        entry["framing"] = crop.framing
    video_filter = VIDEO_FILTER if crop is None or crop.x is None else FOLLOW_FILTER.format(x=crop.x)
    captions.write_ass(out_dir / entry["subtitles"], words, candidate.start, candidate.end)
    try:
        media_tools.run_tool(
            [
                "ffmpeg",
                "-hide_banner",
                "-loglevel",
                "error",
                "-y",
                "-ss",
                f"{candidate.start:.3f}",
                "-i",
                str(source.resolve()),
                "-t",
                f"{candidate.length:.3f}",
                "-vf",
                f"{video_filter},subtitles='{entry['subtitles']}'",
                "-c:v",
                encoder,
                *ENCODER_SETTINGS[encoder],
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
                entry["file"],
            ],
            cwd=out_dir,
        )
    except media_tools.MediaToolError as exc:
        raise ClipError(
            f"Rendering clip {number} failed. Ensure FFmpeg has libass subtitle support: "
            f"{exc.stderr[-RENDER_ERROR_TAIL:]}"
        ) from exc
    return entry


def run_pipeline(
    source: Path,
    work_dir: Path,
    out_dir: Path,
    request: ClipRequest,
    progress: Progress,
    save_manifest: Callable[[Path, dict[str, Any]], None],
    service_factory: Callable[[str], OpenAIService] = OpenAIClient,
) -> tuple[list[dict[str, Any]], float]:
    """Run every step for one source; returns the manifest entries and the duration."""
    if not media_tools.engine_ready():
        raise ClipError(media_tools.REPAIR_MESSAGE)
    key = openai_key()
    if not key:
        raise ClipError(NO_KEY)
    progress("Inspecting video", 3)
    duration, frame = _inspect(source)
    service = service_factory(key)
    work_dir.mkdir(parents=True, exist_ok=True)
    out_dir.mkdir(parents=True, exist_ok=True)

    words = _transcribe(source, work_dir, duration, service, progress)
    (work_dir / "transcript.json").write_text(
        json.dumps([{"start": w.start, "end": w.end, "word": w.word} for w in words], ensure_ascii=False),
        encoding="utf-8",
    )
    progress("Finding candidate moments", 55)

    groups = clip_moments.make_groups(words)
    windows = clip_moments.excerpt_windows(groups, duration, request.minimum, request.maximum)
    shortlist = clip_moments.shortlist(windows, duration, request.minimum)
    scored: list[Candidate] = []
    if shortlist:
        scored = highlight_rubric.score_shortlist(service.respond, shortlist, groups, request.count)
        progress(f"Applied fixed highlight rubric to {len(shortlist)} candidates", 70)
    candidates = scored
    if not candidates and windows:
        candidates = windows
        progress("Preparing transcript excerpts for review", 70)
    chosen = clip_moments.select_clips(candidates, request.count)
    if not chosen:
        raise ClipError(NO_CANDIDATES)

    warning = fonts.caption_warning(" ".join(captions.caption_text(words, c.start, c.end) for c in chosen))

    progress("Editing and captioning", 72)
    entries = []
    size = clip_framing.display_size(frame["width"], frame["height"], frame["rotation"])
    for number, candidate in enumerate(chosen, start=1):
        crop = _crop_plan(request, candidate, source, size, words)
        entry = render_clip(number, candidate, source, out_dir, words, crop)
        # FFmpeg ends well when the source runs out early; the clip says so.
        if not media_tools.whole_clip(out_dir / entry["file"], candidate.length):
            raise ClipError(INCOMPLETE)
        entries.append(entry)
        progress(f"Rendered clip {number}/{len(chosen)}", 72 + 27 * number // len(chosen))
    manifest: dict[str, Any] = {"clips": entries}
    if warning:
        manifest["warning"] = warning
    save_manifest(out_dir / "manifest.json", manifest)
    progress("Finished", 100)
    return entries, duration
