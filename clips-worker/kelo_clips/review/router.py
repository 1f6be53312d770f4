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
from kelo_clips.review.service import NOT_FOUND, Packages, Submission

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


@router.post("/api/publishing/prepare")
async def prepare(request: Request, packages: Review) -> dict[str, str]:
    body = await _object(request)
    key = await run_in_threadpool(packages.start, body.get("job_id"), body.get("filename"), body.get("timezone", "UTC"))
    return {"id": key}


@router.post("/api/publishing/prepare-batch")
async def prepare_batch(request: Request, packages: Review) -> dict[str, str]:
    body = await _object(request)
    key = await run_in_threadpool(packages.start_batch, body.get("clips"), body.get("timezone", "UTC"))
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
