"""Clip jobs: reserving the worker for an upload, running the job, job state,
finished files and the library.

A job is reserved before its upload is read, so that a refusal (no video
engine, no key, a job already running) arrives before the client sends a
single byte of a possibly huge source.
"""

from __future__ import annotations

import logging
import os
import stat
import threading
import time
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from pathlib import Path, PurePath, PurePosixPath, PureWindowsPath
from typing import Any, Literal

from kelo_clips.clips import engine as clip_engine
from kelo_clips.clips import library as clip_library
from kelo_clips.clips.jobs import JobTable
from kelo_clips.core.errors import Busy, InvalidRequest, NotFound, Unavailable
from kelo_clips.core.settings import DataPaths
from kelo_clips.core.upload_stream import PARTIAL_SUFFIX
from kelo_clips.media import tools as media_tools
from kelo_clips.vault.desktop_key import DesktopKeyRefresh, openai_key

MAX_UPLOAD_BYTES = 8 * 1024**3
SOURCE_SUFFIXES = (".mp4", ".mov", ".mkv", ".webm")

CONNECT_OPENAI = "Connect OpenAI in KELO’s Settings & connections first."
BUSY = "Local video worker already busy."
WRONG_TYPE = "Choose MP4, MOV, MKV, or WebM."
TOO_LARGE = "Maximum upload size is 8GB."
EMPTY = "Empty video."
# How long the source of a failed job is kept for a retry.
KEPT_SOURCE_SECONDS = 3 * 86400

log = logging.getLogger("kelo.clips")

Pipeline = Callable[..., tuple[list[dict[str, Any]], float]]


@dataclass
class JobForm:
    """The job's form fields as the user sent them."""

    count: int = 5
    min_seconds: int = 20
    max_seconds: int = 60
    # Without it the clips keep the centre crop, as every caller had before.
    framing: Literal["speaker", "centre"] | None = None


def clip_request(form: JobForm) -> clip_engine.ClipRequest:
    count = min(12, max(1, form.count))
    minimum = min(120, max(12, form.min_seconds))
    maximum = min(180, max(minimum, form.max_seconds))
    return clip_engine.ClipRequest(count=count, minimum=minimum, maximum=maximum, framing=form.framing)


def remove_interrupted_uploads(work: Path, started: float) -> None:
    """Tidies the work folder at start-up.

    Removes the partial sources of uploads that ended with their process
    (only files named as an upload in progress names them, last changed
    before `started`; the caller holds the data root, so no upload of another
    process can be in progress), and the sources kept from failed jobs once
    they are older than `KEPT_SOURCE_SECONDS`.
    """
    for entry in os.scandir(work):
        name = entry.name
        if not name.endswith(PARTIAL_SUFFIX):
            continue
        source = PurePath(name.removesuffix(PARTIAL_SUFFIX))
        if not clip_library.is_job_id(source.stem) or source.suffix not in SOURCE_SUFFIXES:
            continue
        try:
            info = entry.stat(follow_symlinks=False)
            if stat.S_ISREG(info.st_mode) and info.st_mtime < started:
                os.unlink(entry.path)
        except OSError as exc:
            log.warning("could not remove the interrupted upload %s: %s", name, exc)
    remove_kept_sources(work, started - KEPT_SOURCE_SECONDS)


def remove_kept_sources(work: Path, before: float) -> None:
    """Removes whole sources (job id + source suffix) last changed before `before`.

    A failed job leaves its source for a retry; this is what removes it in
    the end. No job may be running: its source would match too.
    """
    for entry in os.scandir(work):
        source = PurePath(entry.name)
        if not clip_library.is_job_id(source.stem) or source.suffix not in SOURCE_SUFFIXES:
            continue
        try:
            info = entry.stat(follow_symlinks=False)
            if stat.S_ISREG(info.st_mode) and info.st_mtime < before:
                os.unlink(entry.path)
        except OSError as exc:
            log.warning("could not remove the kept source %s: %s", entry.name, exc)


def base_name(filename: str) -> str:
    """The last path component of a client-supplied file name."""
    return PureWindowsPath(PurePosixPath(filename).name).name


class ClipJobs:
    def __init__(
        self,
        paths: DataPaths,
        jobs: JobTable,
        desktop_key: DesktopKeyRefresh,
        held_clips: Callable[[], set[tuple[str, str]]],
        pipeline: Pipeline = clip_engine.run_pipeline,
    ) -> None:
        self.paths = paths
        self.jobs = jobs
        self.desktop_key = desktop_key
        self.held_clips = held_clips
        self.pipeline = pipeline

    def reserve(self) -> str:
        """A new job id holding the worker, or the refusal (engine, key, busy)."""
        self.desktop_key.refresh()
        if not media_tools.engine_ready():
            raise Unavailable(media_tools.REPAIR_MESSAGE)
        if not openai_key():
            raise Unavailable(CONNECT_OPENAI)
        job_id = clip_library.new_job_id()
        if not self.jobs.register_if_idle(job_id, "Receiving source"):
            raise Busy(BUSY)
        # No other job runs now, and this one's upload is still partial.
        remove_kept_sources(self.paths.work, time.time() - KEPT_SOURCE_SECONDS)
        return job_id

    def source_path(self, job_id: str, filename: str) -> Path:
        """Where the upload named `filename` is kept while its job runs."""
        suffix = PurePath(base_name(filename)).suffix.lower()
        if suffix not in SOURCE_SUFFIXES:
            raise InvalidRequest(WRONG_TYPE)
        return self.paths.work / f"{job_id}{suffix}"

    @staticmethod
    def check_source(size: int) -> None:
        if size == 0:
            raise InvalidRequest(EMPTY)

    def abandon(self, job_id: str, source: Path | None) -> None:
        """Give the worker back after a refused upload; nothing is left behind."""
        if source is not None:
            source.unlink(missing_ok=True)
        self.jobs.remove(job_id)

    def start(self, job_id: str, source: Path, options: clip_engine.ClipRequest, size: int) -> None:
        thread = threading.Thread(
            target=self.run, args=(job_id, source, options, size), name=f"clip-job-{job_id}", daemon=True
        )
        thread.start()

    def save_manifest(self, path: Path, manifest: dict[str, Any]) -> None:
        with self.jobs.lock:
            clip_library.write_manifest(path, manifest)

    def _add_to_manifest(self, job_id: str, fields: Mapping[str, Any]) -> None:
        path = self.paths.output / job_id / clip_library.MANIFEST
        with self.jobs.lock:
            manifest = clip_library.read_manifest(path)
            if manifest is None:
                raise clip_engine.ClipError("The clip list of this job could not be read.")
            clip_library.write_manifest(path, {**manifest, **fields})

    def run(
        self,
        job_id: str,
        source: Path,
        options: clip_engine.ClipRequest,
        size: int,
        *,
        manifest_fields: Mapping[str, Any] | None = None,
        before_end: Callable[[bool], None] | None = None,
    ) -> bool:
        """Runs a registered job to its end on this thread; True when it is done.

        `manifest_fields` are added to the manifest's top level, and
        `before_end(done)` tidies up after the job, both before the job's
        final state is published, so whoever sees that state sees it all.
        """
        self.jobs.update(job_id, message="Transcribing and selecting", progress=7)
        saved: dict[str, Any] = {}

        def save_manifest(path: Path, manifest: dict[str, Any]) -> None:
            self.save_manifest(path, manifest)
            saved.update(manifest)

        try:
            entries, duration = self.pipeline(
                source,
                self.paths.work / job_id,
                self.paths.output / job_id,
                options,
                lambda text, percent: self.jobs.update(job_id, message=text, progress=percent),
                save_manifest,
            )
            if manifest_fields:
                self._add_to_manifest(job_id, manifest_fields)
        except Exception as exc:
            if not isinstance(exc, (clip_engine.ClipError, media_tools.MediaToolError)):
                log.exception("clip job %s failed", job_id)
            # The source stays for a retry without a new upload, until the
            # kept sources' sweep (`remove_kept_sources`) removes it.
            self._before_end(job_id, before_end, False)
            self.jobs.update(job_id, status="error", message=str(exc) or type(exc).__name__, progress=0)
            return False
        source.unlink(missing_ok=True)
        result: dict[str, Any] = {"clips": entries, "duration": round(duration, 1), "input_size": size}
        # A caption that cannot be shown as written is said, not rendered silently.
        if saved.get("warning"):
            result["warning"] = saved["warning"]
        self._before_end(job_id, before_end, True)
        self.jobs.update(
            job_id,
            status="done",
            result=result,
            progress=100,
            message="Ready to review",
        )
        return True

    @staticmethod
    def _before_end(job_id: str, before_end: Callable[[bool], None] | None, done: bool) -> None:
        if before_end is None:
            return
        try:
            before_end(done)
        except Exception:
            log.exception("clip job %s: tidying up failed", job_id)

    def state(self, job_id: str) -> dict[str, Any]:
        job = self.jobs.snapshot(job_id)
        if job is not None:
            return job
        if clip_library.is_job_id(job_id):
            manifest = clip_library.read_manifest(self.paths.output / job_id / clip_library.MANIFEST)
            if manifest is not None:
                return {
                    "id": job_id,
                    "status": "done",
                    "progress": 100,
                    "message": "Previously exported clips",
                    "result": manifest,
                }
        raise NotFound("Job not found")

    def file(self, job_id: str, filename: str) -> tuple[Path, str]:
        """A finished clip (video/mp4) or its job's manifest (application/json)."""
        if filename == clip_library.MANIFEST and clip_library.is_job_id(job_id):
            path = self.paths.output / job_id / clip_library.MANIFEST
            if path.is_file():
                return path, "application/json"
        return clip_library.find_clip(self.paths.output, job_id, filename), "video/mp4"

    def library(self) -> list[dict[str, Any]]:
        return clip_library.library(self.paths.output, self.held_clips())
