"""Clip job routes: the upload that starts a job, job state, files, the library."""

from __future__ import annotations

import dataclasses
from pathlib import Path
from typing import Annotated, Any

from fastapi import APIRouter, Request
from fastapi.exceptions import RequestValidationError
from fastapi.responses import FileResponse
from pydantic import TypeAdapter, ValidationError
from starlette.concurrency import run_in_threadpool

from kelo_clips.clips import service as clips
from kelo_clips.clips.service import ClipJobs, JobForm
from kelo_clips.core import upload_stream
from kelo_clips.deps import service

router = APIRouter()
Jobs = Annotated[ClipJobs, service(ClipJobs)]

_FORM = TypeAdapter(JobForm)
_FORM_FIELDS = {f.name for f in dataclasses.fields(JobForm)}


def parse_form(fields: dict[str, str]) -> JobForm:
    """The job's options from the text fields, refused as the framework refuses bad fields."""
    known = {k: v for k, v in fields.items() if k in _FORM_FIELDS}
    try:
        return _FORM.validate_python(known)
    except ValidationError as exc:
        raise RequestValidationError(
            [{**err, "loc": ("body", *err["loc"])} for err in exc.errors(include_url=False)]
        ) from None


@router.post("/api/jobs")
async def create_job(request: Request, jobs: Jobs) -> dict[str, str]:
    job_id = await run_in_threadpool(jobs.reserve)
    source: Path | None = None
    try:
        form = await upload_stream.receive_form(
            request,
            file_field="file",
            open_target=lambda name: jobs.source_path(job_id, name),
            limit=clips.MAX_UPLOAD_BYTES,
            too_large=clips.TOO_LARGE,
        )
        source = form.path
        if source is None:
            raise upload_stream.missing_field("file")
        jobs.check_source(form.size)
        options = clips.clip_request(parse_form(form.fields))
    except BaseException:
        jobs.abandon(job_id, source)
        raise
    jobs.start(job_id, source, options, form.size)
    return {"job_id": job_id}


@router.get("/api/jobs/{job_id}")
def job_state(job_id: str, jobs: Jobs) -> dict[str, Any]:
    return jobs.state(job_id)


@router.get("/api/jobs/{job_id}/files/{filename}")
def job_file(job_id: str, filename: str, jobs: Jobs) -> FileResponse:
    path, media_type = jobs.file(job_id, filename)
    if media_type == "video/mp4":
        return FileResponse(path, media_type=media_type, filename=filename, content_disposition_type="inline")
    return FileResponse(path, media_type=media_type)


@router.get("/api/library")
def library(jobs: Jobs) -> list[dict[str, Any]]:
    return jobs.library()
