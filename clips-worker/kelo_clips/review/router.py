"""Publishing review routes: preparing packages, reading them and their
exports, and submitting a reviewed package to the queue."""

from __future__ import annotations

from typing import Annotated, Any

from fastapi import APIRouter, Request
from fastapi.responses import FileResponse
from starlette.concurrency import run_in_threadpool

from kelo_clips.core import errors
from kelo_clips.core.json_body import read_json
from kelo_clips.deps import service
from kelo_clips.review.service import NOT_FOUND, SELECT_CLIPS, Packages, Submission

router = APIRouter()
Review = Annotated[Packages, service(Packages)]

BODY_LIMIT = 32_768
TOO_LARGE = "The publishing review is too large."
INVALID = "Invalid publishing review."


async def _object(request: Request) -> dict[str, Any]:
    body = await read_json(request, BODY_LIMIT, TOO_LARGE, INVALID)
    if not isinstance(body, dict):
        raise errors.InvalidRequest(INVALID)
    return body


def _text(value: Any) -> str:
    # A value of another kind arrives empty, and its rule refuses it.
    return value if isinstance(value, str) else ""


def _timezone(body: dict[str, Any]) -> str:
    return _text(body.get("timezone", "UTC"))


def _clips(value: Any) -> list[tuple[str, str]]:
    """(job id, file name) of each chosen clip."""
    if not isinstance(value, list) or not all(isinstance(c, dict) for c in value):
        raise errors.InvalidRequest(SELECT_CLIPS)
    return [(_text(c.get("job_id")), _text(c.get("filename"))) for c in value]


@router.post("/api/publishing/prepare")
async def prepare(request: Request, packages: Review) -> dict[str, str]:
    body = await _object(request)
    job_id, filename, timezone = _text(body.get("job_id")), _text(body.get("filename")), _timezone(body)
    key = await run_in_threadpool(packages.start, job_id, filename, timezone)
    return {"id": key}


@router.post("/api/publishing/prepare-batch")
async def prepare_batch(request: Request, packages: Review) -> dict[str, str]:
    body = await _object(request)
    key = await run_in_threadpool(packages.start_batch, _clips(body.get("clips")), _timezone(body))
    return {"id": key}


@router.get("/api/publishing/packages/{key}")
def package(key: str, packages: Review) -> dict[str, Any]:
    return packages.view(key)


@router.get("/api/publishing/packages/{key}/{platform}/{kind}")
def export(key: str, platform: str, kind: str, packages: Review) -> FileResponse:
    path, media_type = packages.export_file(key, platform, kind)
    return FileResponse(path, media_type=media_type, headers={"Cache-Control": "no-store"})


@router.post("/api/publishing/packages/{key}/submit")
async def submit(key: str, request: Request, packages: Review) -> dict[str, Any]:
    body = await _object(request)
    if packages.state(key) is None:
        raise errors.NotFound(NOT_FOUND)
    submission = Submission(consent=body.get("confirm") is True, tiktok_public=body.get("tiktok_public") is True)
    return await run_in_threadpool(packages.submit, key, submission)
