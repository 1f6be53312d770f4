"""Publishing review routes: preparing packages, reading them and their
exports, and submitting a reviewed package to the queue."""

from __future__ import annotations

from dataclasses import fields
from typing import Annotated, Any

from fastapi import APIRouter, Request
from fastapi.responses import FileResponse
from starlette.concurrency import run_in_threadpool

from kelo_clips.core import errors
from kelo_clips.core.json_body import read_json
from kelo_clips.deps import service
from kelo_clips.platforms import tiktok
from kelo_clips.platforms.base import TikTokSettings
from kelo_clips.publishing.posts import PLATFORMS
from kelo_clips.review.service import NOT_FOUND, SELECT_CLIPS, Packages, PlatformChoice, Submission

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


SETTINGS = tuple(f.name for f in fields(TikTokSettings))


def _settings(value: Any) -> TikTokSettings:
    """A TikTok post's settings: each one true or false, and a post marked as
    promoting something says what it promotes."""
    if value is None:
        return TikTokSettings()
    if not isinstance(value, dict) or any(not isinstance(value.get(n, False), bool) for n in (*SETTINGS, "commercial")):
        raise errors.InvalidRequest(INVALID)
    settings = TikTokSettings(**{name: value.get(name) is True for name in SETTINGS})
    if value.get("commercial") is True and not settings.commercial:
        raise errors.InvalidRequest(tiktok.NO_DISCLOSURE_CHOICE)
    return settings


def choices(value: Any) -> dict[str, PlatformChoice]:
    """The person's choice per platform: {platform: {"privacy": text, "tiktok": {setting: bool}}}."""
    if value is None:
        return {}
    if not isinstance(value, dict):
        raise errors.InvalidRequest(INVALID)
    chosen: dict[str, PlatformChoice] = {}
    for platform, choice in value.items():
        if platform not in PLATFORMS or not isinstance(choice, dict) or not isinstance(choice.get("privacy", ""), str):
            raise errors.InvalidRequest(INVALID)
        settings = _settings(choice.get("tiktok")) if platform == "tiktok" else None
        chosen[platform] = PlatformChoice(choice.get("privacy", ""), settings)
    return chosen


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
    submission = Submission(consent=body.get("confirm") is True, choices=choices(body.get("choices")))
    return await run_in_threadpool(packages.submit, key, submission)
