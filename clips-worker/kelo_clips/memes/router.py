"""Meme studio routes: batches, their state, votes, exports and footage search."""

from __future__ import annotations

import logging
from typing import Annotated, Any

from fastapi import APIRouter, Request
from fastapi.responses import FileResponse
from starlette.concurrency import run_in_threadpool
from starlette.datastructures import UploadFile

from kelo_clips.core import errors
from kelo_clips.core.json_body import read_json
from kelo_clips.deps import service
from kelo_clips.memes import service as meme_service
from kelo_clips.memes.profile import TASTE_PROFILE
from kelo_clips.memes.service import BatchRequest, Memes, Upload

router = APIRouter()
MemeStudio = Annotated[Memes, service(Memes)]
log = logging.getLogger("kelo.clips")

BODY_LIMIT = 8192
TOO_LARGE = "This request is too large."
NOT_JSON = "Send the request as a JSON object."
FORM_FILES = 7
FORM_FIELDS = 16
FIELD_BYTES = 1024 * 1024
# Room for the form around its files.
FORM_ALLOWANCE = 20 * 1024 * 1024
TEXT_FIELDS = ("mode", "topic", "authorized", "source_url", "layout")


def _body(value: Any) -> dict[str, Any]:
    return value if isinstance(value, dict) else {}


@router.get("/api/memes/style")
def style() -> dict[str, Any]:
    return TASTE_PROFILE


@router.get("/api/memes/recent")
def recent(memes: MemeStudio) -> dict[str, Any]:
    return memes.recent()


@router.get("/api/memes/jobs/{key}")
def job_state(key: str, memes: MemeStudio) -> dict[str, Any]:
    return memes.state(key)


@router.post("/api/memes/generate")
async def generate(request: Request, memes: MemeStudio) -> dict[str, str]:
    if memes.rendering():
        raise errors.Busy(meme_service.ONE_BATCH)
    declared = request.headers.get("content-length", "")
    if declared.isdigit() and int(declared) > FORM_FILES * meme_service.MAX_FILE_BYTES + FORM_ALLOWANCE:
        raise errors.TooLarge(meme_service.FILE_TOO_LARGE)
    async with request.form(max_files=FORM_FILES, max_fields=FORM_FIELDS, max_part_size=FIELD_BYTES) as form:
        fields = {name: value for name, value in form.multi_items() if isinstance(value, str)}
        uploads = [
            (name, value)
            for name, value in form.multi_items()
            # A file input left empty still sends a part, without a name or content.
            if isinstance(value, UploadFile) and (value.filename or value.size)
        ]
        batch = BatchRequest(
            mode=fields.get("mode") or "picture",
            topic=fields.get("topic", ""),
            authorized=fields.get("authorized") == "true",
            source_url=fields.get("source_url", ""),
            layout=fields.get("layout", "reaction"),
            music="music_id" in fields or any(name == "music" for name, _ in uploads),
        )
        files = [Upload(value.filename or "", value.file) for name, value in uploads if name == "media"]
        return await run_in_threadpool(memes.start_batch, batch, files)


@router.post("/api/memes/feedback")
async def feedback(request: Request, memes: MemeStudio) -> dict[str, Any]:
    body = _body(await read_json(request, BODY_LIMIT, TOO_LARGE, NOT_JSON))
    return await run_in_threadpool(memes.vote, body.get("job_id"), body.get("filename"), body.get("vote"))


@router.get("/api/memes/export/{job}/{filename}")
def export(job: str, filename: str, memes: MemeStudio) -> FileResponse:
    path = memes.export(job, filename)
    return FileResponse(path, filename=filename)


@router.post("/api/memes/scout")
async def scout(request: Request, memes: MemeStudio) -> dict[str, Any]:
    body = _body(await read_json(request, BODY_LIMIT, TOO_LARGE, NOT_JSON, empty_is_none=True))
    try:
        return await run_in_threadpool(memes.scout, body.get("query"))
    except errors.DomainError as exc:
        raise errors.InvalidRequest(exc.detail[: meme_service.SCOUT_MESSAGE_LIMIT]) from None
    except Exception:
        log.exception("footage search failed")
        raise errors.InvalidRequest(meme_service.SCOUT_FAILED) from None
