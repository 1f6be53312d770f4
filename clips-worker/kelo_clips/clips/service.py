"""Clip jobs: the jobs table, starting a job from an upload, and job state.

Only one job processes at a time across the worker; the check and the
registration happen together under the job lock, before the upload is read.
The same lock guards every rewrite of a manifest.
"""
from __future__ import annotations

import copy
import logging
import threading
from collections.abc import Callable
from pathlib import Path, PurePath
from typing import Any

from fastapi import Request
from fastapi.exceptions import RequestValidationError
from pydantic import BaseModel, ValidationError
from starlette.concurrency import run_in_threadpool

from kelo_clips.clips import engine as clip_engine
from kelo_clips.clips import library as clip_library
from kelo_clips.media import tools as media_tools
from kelo_clips.core import upload_stream
from kelo_clips.vault.desktop_key import DesktopKeyRefresh, openai_key
from kelo_clips.core.errors import Refusal
from kelo_clips.core.settings import DataPaths

MAX_UPLOAD_BYTES = 8 * 1024**3
SOURCE_SUFFIXES = (".mp4", ".mov", ".mkv", ".webm")
MESSAGE_LIMIT = 500

CONNECT_OPENAI = "Connect OpenAI in KELO’s Settings & connections first."
BUSY = "Local video worker already busy."
WRONG_TYPE = "Choose MP4, MOV, MKV, or WebM."
TOO_LARGE = "Maximum upload size is 8GB."
EMPTY = "Empty video."

log = logging.getLogger("kelo.clips")


class JobTable:
    """Clip jobs of this process by id; `lock` is the worker's job lock."""

    def __init__(self) -> None:
        self.lock = threading.RLock()
        self._jobs: dict[str, dict[str, Any]] = {}

    def register_if_idle(self, job_id: str, message: str) -> bool:
        with self.lock:
            if self.busy():
                return False
            self._jobs[job_id] = {
                "id": job_id, "status": "processing", "message": message, "progress": 0, "result": None,
            }
            return True

    def busy(self) -> bool:
        with self.lock:
            return any(job["status"] == "processing" for job in self._jobs.values())

    def update(self, job_id: str, **changes: Any) -> None:
        if "message" in changes:
            changes["message"] = str(changes["message"])[:MESSAGE_LIMIT]
        with self.lock:
            if job_id in self._jobs:
                self._jobs[job_id].update(changes)

    def remove(self, job_id: str) -> None:
        with self.lock:
            self._jobs.pop(job_id, None)

    def snapshot(self, job_id: str) -> dict[str, Any] | None:
        with self.lock:
            job = self._jobs.get(job_id)
            return copy.deepcopy(job) if job is not None else None


class JobForm(BaseModel):
    count: int = 5
    min_seconds: int = 20
    max_seconds: int = 60


def clip_request(form: JobForm) -> clip_engine.ClipRequest:
    count = min(12, max(1, form.count))
    minimum = min(120, max(12, form.min_seconds))
    maximum = min(180, max(minimum, form.max_seconds))
    return clip_engine.ClipRequest(count=count, minimum=minimum, maximum=maximum)


def _parse_form(fields: dict[str, str]) -> JobForm:
    known = {k: v for k, v in fields.items() if k in JobForm.model_fields}
    try:
        return JobForm.model_validate(known)
    except ValidationError as exc:
        raise RequestValidationError(
            [{**err, "loc": ("body", *err["loc"])} for err in exc.errors(include_url=False)]
        ) from None


class ClipJobs:
    def __init__(
        self,
        paths: DataPaths,
        jobs: JobTable,
        desktop_key: DesktopKeyRefresh,
        pipeline: Callable[..., tuple[list[dict[str, Any]], float]] = clip_engine.run_pipeline,
    ) -> None:
        self.paths = paths
        self.jobs = jobs
        self.desktop_key = desktop_key
        self.pipeline = pipeline

    def _source_path(self, job_id: str, filename: str) -> Path:
        suffix = PurePath(upload_stream.base_name(filename)).suffix.lower()
        if suffix not in SOURCE_SUFFIXES:
            raise Refusal(400, WRONG_TYPE)
        return self.paths.work / f"{job_id}{suffix}"

    async def start(self, request: Request) -> dict[str, str]:
        """Refuse early (engine, key, busy), then receive the upload and start the job."""
        await run_in_threadpool(self.desktop_key.refresh)
        if not media_tools.engine_ready():
            raise Refusal(503, media_tools.REPAIR_MESSAGE)
        if not openai_key():
            raise Refusal(503, CONNECT_OPENAI)
        job_id = clip_library.new_job_id()
        if not self.jobs.register_if_idle(job_id, "Receiving source"):
            raise Refusal(429, BUSY)
        source: Path | None = None
        try:
            form = await upload_stream.receive_form(
                request,
                file_field="file",
                open_target=lambda name: self._source_path(job_id, name),
                limit=MAX_UPLOAD_BYTES,
                too_large=TOO_LARGE,
            )
            source = form.path
            if source is None:
                raise upload_stream.missing_field("file")
            if form.size == 0:
                raise Refusal(400, EMPTY)
            options = clip_request(_parse_form(form.fields))
        except BaseException:
            if source is not None:
                source.unlink(missing_ok=True)
            self.jobs.remove(job_id)
            raise
        thread = threading.Thread(
            target=self._run, args=(job_id, source, options, form.size), name=f"clip-job-{job_id}", daemon=True
        )
        thread.start()
        return {"job_id": job_id}

    def save_manifest(self, path: Path, manifest: dict[str, Any]) -> None:
        with self.jobs.lock:
            clip_library.write_manifest(path, manifest)

    def _run(self, job_id: str, source: Path, options: clip_engine.ClipRequest, size: int) -> None:
        self.jobs.update(job_id, message="Transcribing and selecting", progress=7)
        try:
            entries, duration = self.pipeline(
                source,
                self.paths.work / job_id,
                self.paths.output / job_id,
                options,
                lambda text, percent: self.jobs.update(job_id, message=text, progress=percent),
                self.save_manifest,
            )
        except Exception as exc:
            if not isinstance(exc, (clip_engine.ClipError, media_tools.MediaToolError)):
                log.exception("clip job %s failed", job_id)
            self.jobs.update(job_id, status="error", message=str(exc) or type(exc).__name__, progress=0)
            # A failed job keeps no copy of the source: it could be gigabytes.
            source.unlink(missing_ok=True)
            return
        self.jobs.update(
            job_id,
            status="done",
            result={"clips": entries, "duration": round(duration, 1), "input_size": size},
            progress=100,
            message="Ready to review",
        )
        source.unlink(missing_ok=True)

    def state(self, job_id: str) -> dict[str, Any]:
        job = self.jobs.snapshot(job_id)
        if job is not None:
            return job
        if clip_library.is_job_id(job_id):
            manifest = clip_library.read_manifest(self.paths.output / job_id / clip_library.MANIFEST)
            if manifest is not None:
                return {
                    "id": job_id, "status": "done", "progress": 100,
                    "message": "Previously exported clips", "result": manifest,
                }
        raise Refusal(404, "Job not found")

    def file(self, job_id: str, filename: str) -> tuple[Path, str]:
        if filename == clip_library.MANIFEST and clip_library.is_job_id(job_id):
            path = self.paths.output / job_id / clip_library.MANIFEST
            if path.is_file():
                return path, "application/json"
        return clip_library.find_clip(self.paths.output, job_id, filename), "video/mp4"
