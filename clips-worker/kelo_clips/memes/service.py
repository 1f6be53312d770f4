"""The meme studio: batches of three meme clips, votes, exports and footage search.

What the routes use:

    rendering() -> bool                       whether a batch holds the meme lock
    start_batch(request, files) -> {id}       checks, stores the sources, generates on a thread
    state(key) -> job state
    recent() -> newest finished batch with its clips that still exist
    vote(job_id, filename, vote) -> {saved, vote}
    export(job_id, filename) -> Path          the .png, .gif or .jpg of a meme clip
    scout(query) -> {results, cached}         Creative-Commons YouTube search with its budget

One batch renders at a time: `start_batch` takes the meme lock and the
batch's thread gives it back. Every step of a batch is saved, so the page
can follow it and a restart can tell that it was cut short.
"""

from __future__ import annotations

import logging
import re
import shutil
import threading
import time
from collections.abc import Callable
from dataclasses import asdict, dataclass, field
from datetime import UTC, datetime, timedelta
from pathlib import Path
from typing import Any, BinaryIO

from kelo_clips.accounts.service import Accounts
from kelo_clips.clips import library as clip_library
from kelo_clips.clips.jobs import JobTable
from kelo_clips.core import endpoints, errors
from kelo_clips.core.db import Database
from kelo_clips.core.settings import DataPaths
from kelo_clips.discovery.links import canonical_link
from kelo_clips.discovery.service import Discovery
from kelo_clips.media import render as media_render
from kelo_clips.media import tools as media_tools
from kelo_clips.media.render import RenderOptions
from kelo_clips.memes import ideas as meme_ideas
from kelo_clips.memes import tables
from kelo_clips.memes.images import generate_image
from kelo_clips.memes.profile import TASTE_PROFILE, TASTE_VERSION
from kelo_clips.platforms import transport
from kelo_clips.post_copy import creative
from kelo_clips.vault.store import VaultError

log = logging.getLogger("kelo.clips")

MODES = ("picture", "loop", "montage")
SUFFIXES = (".png", ".jpg", ".jpeg", ".webp", ".gif", ".mp4", ".mov", ".webm", ".mkv")
MAX_FILES = 6
MAX_FILE_BYTES = 100 * 1024 * 1024
PIECE_BYTES = 1024 * 1024
TOPIC_LIMIT = 500
MAX_SOURCE_SECONDS = 180.0
FRAMES_PER_SOURCE = 2
VOTES_SENT = 16
RECENT_JOBS = 20
CLIP_SECONDS = 7.0
PART_SECONDS = 4.0
MONTAGE_MAX_SECONDS = 60.0
GIF_RATE = 12
GIF_WIDTH = 360
VALIDATION_LIMIT = 240
SCOUT_MESSAGE_LIMIT = 220
SCOUT_QUERY_LIMIT = 100
SCOUT_DEFAULT_QUERY = "funny animals harmless fails"
SCOUT_FRESH_SECONDS = 6 * 3600.0
SCOUT_WINDOW_SECONDS = 24 * 3600.0
SCOUT_DAILY = 8
SCOUT_RESULTS = 9
SCOUT_DAYS = 30
SCOUT_TIMEOUT = 20.0

ONE_BATCH = "One meme batch is already rendering. Let it finish first."
CHOOSE_FORMAT = "Choose a meme format."
NO_MUSIC_PICKER = (
    "The local music picker was removed. Source audio is retained; native platform song catalogs are not "
    "available here."
)
CONFIRM_MEDIA = "Confirm permission to use the source media and audio."
UP_TO_SIX = "Choose up to six source files."
UNSUPPORTED_FILE = "Choose a supported media or music file."
FILE_TOO_LARGE = "Choose files under 100 MB each."
STARTING = "Starting your meme batch…"
FINDING = "Finding the joke…"
CONFIRM_FOOTAGE = "Confirm permission to reuse the selected footage."
TWO_FOR_MONTAGE = "Choose at least two harmless-fail clips for a chaos cut."
ONE_FOR_LOOP = "Choose a GIF/video or a footage search result for a reaction loop."
TOO_LONG = "Choose meme source clips no longer than three minutes."
MAKING_IMAGE = "Making an original reaction image…"
CUTTING = "Cutting, captioning and looping…"
DONE = "Three versions ready. Keep what fits your page."
SESSION_NOT_FOUND = "Meme session not found."
CHOOSE_VOTE = "Choose Keep or Pass."
MEME_NOT_FOUND = "Meme not found."
CLIP_NOT_FOUND = "Clip not found"
SCOUT_LIMIT = "Today’s footage search limit is reached. Use a saved result or local file."
SCOUT_UNAVAILABLE = "Footage search is unavailable. Check the YouTube connection or use local media."
SCOUT_FAILED = "Footage search could not finish."
CC_LICENSE = "Uploader marked Creative Commons; review credit and source before reuse."

EXPORT_FILE = re.compile(r"(clip_[0-9]{2})\.(png|gif|jpg)")
_NOT_QUERY = re.compile(r"[^\w\s-]")


class ScoutFailure(errors.InvalidRequest):
    """A footage search that could not run; the text is for the user."""


@dataclass(frozen=True)
class BatchRequest:
    """The text fields of a batch, as sent."""

    mode: str = "picture"
    topic: str = ""
    authorized: bool = False
    source_url: str = ""
    layout: str = "reaction"
    music: bool = False  # a `music_id` field or a `music` file came along


@dataclass(frozen=True)
class Upload:
    filename: str
    stream: BinaryIO


@dataclass
class _Batch:
    id: str
    mode: str
    topic: str
    authorized: bool
    link: str
    layout: str
    scratch: Path
    inputs: list[Path] = field(default_factory=list)


def clean_query(query: Any) -> str:
    text = _NOT_QUERY.sub(" ", query) if isinstance(query, str) else ""
    return text[:SCOUT_QUERY_LIMIT].strip() or SCOUT_DEFAULT_QUERY


def scratch_folder(paths: DataPaths, job_id: str) -> Path:
    return paths.work / f"{job_id}-meme"


def _copy(stream: BinaryIO, target: Path) -> None:
    """The upload to `target` in 1 MiB pieces, refused past 100 MiB."""
    written = 0
    with target.open("xb") as out:
        while piece := stream.read(PIECE_BYTES):
            written += len(piece)
            if written > MAX_FILE_BYTES:
                raise errors.TooLarge(FILE_TOO_LARGE)
            out.write(piece)


def _ffmpeg(*args: str) -> None:
    media_tools.run_tool(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", *args])


def _concat_line(path: Path) -> str:
    return "file '" + str(path.resolve()).replace("'", "'\\''") + "'\n"


def settle_interrupted(db: Database, paths: DataPaths) -> None:
    """Batches a closed worker left running end as interrupted, without their
    scratch folders or the clips they had begun (no manifest names them)."""
    with db.unit(immediate=True) as conn:
        settled = tables.settle_interrupted(conn)
    for job_id in settled:
        shutil.rmtree(scratch_folder(paths, job_id), ignore_errors=True)
        if clip_library.is_job_id(job_id) and not (paths.output / job_id / clip_library.MANIFEST).exists():
            shutil.rmtree(paths.output / job_id, ignore_errors=True)


class Memes:
    def __init__(
        self,
        db: Database,
        paths: DataPaths,
        accounts: Accounts,
        discovery: Discovery,
        jobs: JobTable,
        *,
        clock: Callable[[], float] = time.time,
    ) -> None:
        self.db = db
        self.paths = paths
        self.accounts = accounts
        self.discovery = discovery
        self.jobs = jobs
        self.clock = clock
        self._lock = threading.Lock()
        self.threads: list[threading.Thread] = []

    # ------------------------------------------------------------ batches
    def rendering(self) -> bool:
        return self._lock.locked()

    def start_batch(self, request: BatchRequest, files: list[Upload]) -> dict[str, str]:
        if not self._lock.acquire(blocking=False):
            raise errors.Busy(ONE_BATCH)
        scratch: Path | None = None
        try:
            if request.mode not in MODES:
                raise errors.InvalidRequest(CHOOSE_FORMAT)
            if request.music:
                raise errors.InvalidRequest(NO_MUSIC_PICKER)
            link = request.source_url.strip()
            if (files or link) and not request.authorized:
                raise errors.InvalidRequest(CONFIRM_MEDIA)
            if len(files) > MAX_FILES:
                raise errors.InvalidRequest(UP_TO_SIX)
            job_id = clip_library.new_job_id()
            scratch = scratch_folder(self.paths, job_id)
            scratch.mkdir(parents=True)
            batch = _Batch(
                id=job_id,
                mode=request.mode,
                topic=request.topic.strip()[:TOPIC_LIMIT],
                authorized=request.authorized,
                link=link,
                layout="classic" if request.layout == "classic" else "reaction",
                scratch=scratch,
            )
            for index, upload in enumerate(files):
                suffix = Path(upload.filename).suffix.lower()
                if suffix not in SUFFIXES:
                    raise errors.InvalidRequest(UNSUPPORTED_FILE)
                target = scratch / f"input-{index}{suffix}"
                _copy(upload.stream, target)
                batch.inputs.append(target)
            self._save(job_id, "working", STARTING, 0)
            thread = threading.Thread(target=self._run, args=(batch,), name=f"meme-{job_id}", daemon=True)
            self.threads = [*(t for t in self.threads if t.is_alive()), thread]
            thread.start()
        except BaseException:
            if scratch is not None:
                shutil.rmtree(scratch, ignore_errors=True)
            self._lock.release()
            raise
        return {"id": job_id}

    def _save(self, job_id: str, status: str, message: str, progress: int, **extra: Any) -> None:
        state = {"id": job_id, "status": status, "message": message, "progress": progress, **extra}
        with self.db.unit() as conn:
            tables.save_job(conn, state, self.clock())

    def _run(self, batch: _Batch) -> None:
        out = self.paths.output / batch.id
        try:
            clips = self._generate(batch, out)
            self._save(batch.id, "done", DONE, 100, clips=clips)
        except Exception as exc:
            if isinstance(exc, errors.DomainError):
                message = exc.detail[:VALIDATION_LIMIT]
            else:
                if not isinstance(exc, creative.CreativeFailure):
                    log.exception("meme batch %s failed", batch.id)
                incomplete = isinstance(exc, creative.CreativeFailure) and exc.message == creative.INCOMPLETE_RESULT
                message = meme_ideas.INCOMPLETE if incomplete else creative.friendly_error(exc)
            if not (out / clip_library.MANIFEST).exists():
                shutil.rmtree(out, ignore_errors=True)
            try:
                self._save(batch.id, "error", message, 0)
            except Exception:
                log.exception("meme batch %s: saving its failure failed", batch.id)
        finally:
            shutil.rmtree(batch.scratch, ignore_errors=True)
            self._lock.release()

    def _sources(self, batch: _Batch) -> list[Path]:
        sources = list(batch.inputs)
        if batch.link:
            if not batch.authorized:
                raise errors.InvalidRequest(CONFIRM_FOOTAGE)
            batch.link = canonical_link(batch.link)
            sources.append(self.discovery.downloads.download(batch.link, batch.scratch / "import"))
        if batch.mode == "montage" and len(sources) < 2:
            raise errors.InvalidRequest(TWO_FOR_MONTAGE)
        if batch.mode == "loop" and not sources:
            raise errors.InvalidRequest(ONE_FOR_LOOP)
        return sources

    def _generate(self, batch: _Batch, out: Path) -> list[dict[str, Any]]:
        self._save(batch.id, "working", FINDING, 10)
        sources = self._sources(batch)
        infos: list[media_render.MediaInfo] = []
        images: list[str] = []
        for index, source in enumerate(sources):
            info = media_render.media_info(source)
            if info.duration > MAX_SOURCE_SECONDS:
                raise errors.InvalidRequest(TOO_LONG)
            frames = media_render.preview_frames(source, batch.scratch / f"frames-{index}", info)
            images += [frame.data_url for frame in frames[:FRAMES_PER_SOURCE]]
            infos.append(info)
        with self.db.unit() as conn:
            votes = tables.recent_votes(conn, VOTES_SENT)
        payload = {
            "topic": batch.topic or meme_ideas.DEFAULT_TOPIC,
            "mode": batch.mode,
            "taste": TASTE_PROFILE,
            "feedback": votes,
            "sources": [asdict(info) for info in infos],
        }
        answer = creative.creative_request(
            meme_ideas.INSTRUCTIONS,
            payload,
            meme_ideas.SCHEMA,
            meme_ideas.REQUEST_NAME,
            images=images[: meme_ideas.MAX_IMAGES],
        )
        concepts = meme_ideas.concepts(answer)
        generated = not sources
        if generated:
            self._save(batch.id, "working", MAKING_IMAGE, 30)
            sources = [generate_image(concepts.visual_prompt, batch.scratch / "original.png")]
            infos = [media_render.media_info(sources[0])]
        credit = self._credit(batch.link) if batch.link else ""

        self._save(batch.id, "working", CUTTING, 55)
        out.mkdir(parents=True, exist_ok=True)
        if batch.mode == "montage":
            base, length = self._montage_base(batch, sources, concepts.segments)
        else:
            base, length = sources[0], CLIP_SECONDS
        has_audio = any(info.has_audio for info in infos) if batch.mode == "montage" else infos[0].has_audio
        entries: list[dict[str, Any]] = []
        for number, idea in enumerate(concepts.ideas, start=1):
            if number > 1:
                self._save(batch.id, "working", CUTTING, 55 + (number - 1) * 13)
            clip = out / f"clip_{number:02d}.mp4"
            media_render.render(
                base, clip, RenderOptions(text=idea.line, length=length, layout=batch.layout, hook=False)
            )
            _ffmpeg("-i", str(clip), "-frames:v", "1", str(clip.with_suffix(".png")))
            if batch.mode == "loop":
                self._gif(clip)
            entries.append(
                {
                    "file": clip.name,
                    "start": 0,
                    "end": length,
                    "title": idea.line[:90],
                    "caption": idea.caption[:200],
                    "hook": idea.line,
                    "is_meme": True,
                    "meme_mode": batch.mode,
                    "reason": idea.reason[:220],
                    "music": "Source audio" if has_audio else "Silent loop",
                    "source_url": batch.link,
                    "source_credit": credit,
                    "generated_image": generated,
                }
            )
        with self.jobs.lock:
            clip_library.write_manifest(
                out / clip_library.MANIFEST, {"clips": entries, "kind": "memes", "taste_version": TASTE_VERSION}
            )
        return entries

    def _montage_base(self, batch: _Batch, sources: list[Path], segments: list[float]) -> tuple[Path, float]:
        """The sources' four-second moments joined and rendered as one vertical video."""
        parts: list[Path] = []
        for index, source in enumerate(sources):
            start = segments[index] if index < len(segments) else 0.0
            part = batch.scratch / f"part-{index}.mp4"
            media_render.render(source, part, RenderOptions(start=start, length=PART_SECONDS))
            parts.append(part)
        listing = batch.scratch / "parts.txt"
        listing.write_text("".join(_concat_line(part) for part in parts), encoding="utf-8")
        joined = batch.scratch / "joined.mp4"
        _ffmpeg("-f", "concat", "-safe", "0", "-i", str(listing), "-c", "copy", str(joined))
        length = min(MONTAGE_MAX_SECONDS, PART_SECONDS * len(parts))
        base = batch.scratch / "base.mp4"
        media_render.render(joined, base, RenderOptions(length=length))
        return base, length

    @staticmethod
    def _gif(clip: Path) -> None:
        """A forever-looping GIF of the clip's first seven seconds."""
        graph = f"fps={GIF_RATE},scale={GIF_WIDTH}:-1:flags=lanczos,split[a][b];[a]palettegen[p];[b][p]paletteuse"
        _ffmpeg("-t", f"{CLIP_SECONDS:g}", "-i", str(clip), "-vf", graph, "-loop", "0", str(clip.with_suffix(".gif")))

    def _credit(self, link: str) -> str:
        with self.db.unit() as conn:
            saved = tables.saved_results(conn)
        found = next((item for item in saved if item.get("url") == link), None)
        if found is not None:
            creator = found.get("creator") if isinstance(found.get("creator"), str) else ""
            return f"Source: {creator} — {link} (uploader marked Creative Commons)."
        return f"Source: {link}"

    # ------------------------------------------------------------- reading
    def state(self, key: str) -> dict[str, Any]:
        found = None
        if clip_library.is_job_id(key):
            with self.db.unit() as conn:
                found = tables.job(conn, key)
        if found is None:
            raise errors.NotFound(SESSION_NOT_FOUND)
        return found

    def recent(self) -> dict[str, Any]:
        with self.db.unit() as conn:
            states = tables.recent_jobs(conn, RECENT_JOBS)
        for state in states:
            if state.get("status") != "done" or not isinstance(state.get("clips"), list):
                continue
            folder = self.paths.output / str(state.get("id"))
            clips = [
                clip
                for clip in state["clips"]
                if isinstance(clip, dict)
                and clip_library.is_clip_file(str(clip.get("file")))
                and (folder / clip["file"]).is_file()
            ]
            if clips:
                return {**state, "clips": clips}
        return {"clips": []}

    def _meme_entry(self, job_id: str, filename: str) -> dict[str, Any]:
        clip = clip_library.find_clip(self.paths.output, job_id, filename)
        manifest = clip_library.read_manifest(clip.parent / clip_library.MANIFEST) or {}
        entries = manifest.get("clips") if isinstance(manifest.get("clips"), list) else []
        for entry in entries:
            if isinstance(entry, dict) and entry.get("file") == filename and entry.get("is_meme") is True:
                return entry
        raise errors.NotFound(MEME_NOT_FOUND)

    def vote(self, job_id: Any, filename: Any, vote: Any) -> dict[str, Any]:
        job_id = job_id if isinstance(job_id, str) else ""
        filename = filename if isinstance(filename, str) else ""
        clip_library.find_clip(self.paths.output, job_id, filename)
        if vote not in ("keep", "pass"):
            raise errors.InvalidRequest(CHOOSE_VOTE)
        entry = self._meme_entry(job_id, filename)
        line = entry.get("hook") or entry.get("title") or ""
        with self.db.unit(immediate=True) as conn:
            tables.save_vote(conn, job_id, filename, vote, str(line), self.clock())
        return {"saved": True, "vote": vote}

    def export(self, job_id: str, filename: str) -> Path:
        match = EXPORT_FILE.fullmatch(filename)
        if match is None:
            raise errors.NotFound(CLIP_NOT_FOUND)
        clip = clip_library.find_clip(self.paths.output, job_id, match.group(1) + ".mp4")
        path = clip.parent / filename
        if path.is_symlink() or not path.is_file():
            raise errors.NotFound(CLIP_NOT_FOUND)
        return path

    # ------------------------------------------------------ footage search
    def scout(self, query: Any) -> dict[str, Any]:
        key = clean_query(query)
        now = self.clock()
        with self.db.unit() as conn:
            stored = tables.stored_scout(conn, key)
        if stored is not None and 0 <= now - stored[0] < SCOUT_FRESH_SECONDS:
            return {"results": stored[1], "cached": True}
        with self.db.unit(immediate=True) as conn:
            if not tables.charge_search(conn, now, SCOUT_WINDOW_SECONDS, SCOUT_DAILY):
                raise ScoutFailure(SCOUT_LIMIT)
        found = self._youtube(key, now)
        with self.db.unit() as conn:
            tables.store_scout(conn, key, now, found)
        return {"results": found, "cached": False}

    def _youtube(self, query: str, now: float) -> list[dict[str, Any]]:
        try:
            token = self.accounts.account("youtube").access_token
        except VaultError:
            raise
        except errors.DomainError:
            raise ScoutFailure(SCOUT_UNAVAILABLE) from None
        since = datetime.fromtimestamp(now, UTC) - timedelta(days=SCOUT_DAYS)
        answer = transport.call(
            "GET",
            f"{endpoints.base('youtube')}/youtube/v3/search",
            unreachable=SCOUT_UNAVAILABLE,
            timeout=SCOUT_TIMEOUT,
            headers={"Authorization": f"Bearer {token}"},
            params={
                "part": "snippet",
                "type": "video",
                "q": query,
                "maxResults": SCOUT_RESULTS,
                "order": "viewCount",
                "videoDuration": "short",
                "videoLicense": "creativeCommon",
                "safeSearch": "strict",
                "publishedAfter": since.strftime("%Y-%m-%dT%H:%M:%SZ"),
            },
        )
        if not answer.ok or not isinstance(answer.body, dict):
            raise ScoutFailure(SCOUT_UNAVAILABLE)
        items = answer.body.get("items")
        found: list[dict[str, Any]] = []
        for item in items if isinstance(items, list) else []:
            ident = item.get("id") if isinstance(item, dict) else None
            video_id = ident.get("videoId") if isinstance(ident, dict) else None
            if not isinstance(video_id, str):
                continue
            try:
                url = canonical_link(f"https://www.youtube.com/watch?v={video_id}")
            except errors.DomainError:
                continue
            snippet = item.get("snippet") if isinstance(item.get("snippet"), dict) else {}
            found.append(
                {
                    "url": url,
                    "title": str(snippet.get("title") or ""),
                    "creator": str(snippet.get("channelTitle") or ""),
                    "published_at": str(snippet.get("publishedAt") or ""),
                    "license": CC_LICENSE,
                }
            )
        return found
