"""Source discovery routes: settings, scans and the import of a public video."""

from __future__ import annotations

import logging
from typing import Annotated, Any

from fastapi import APIRouter, Request
from starlette.concurrency import run_in_threadpool

from kelo_clips.core import errors
from kelo_clips.core.json_body import read_json
from kelo_clips.deps import service
from kelo_clips.discovery.providers import UNAVAILABLE
from kelo_clips.discovery.service import Discovery, SettingsChange, import_request

router = APIRouter()
Sources = Annotated[Discovery, service(Discovery)]

BODY_LIMIT = 8192
TOO_LARGE = "This request is too large."
NOT_JSON = "Send the request as a JSON object."

log = logging.getLogger("kelo.clips")


@router.get("/api/discovery")
def overview(discovery: Sources) -> dict[str, Any]:
    return discovery.overview()


@router.post("/api/discovery/settings")
async def save_settings(request: Request, discovery: Sources) -> dict[str, Any]:
    body = await read_json(request, BODY_LIMIT, TOO_LARGE, NOT_JSON)
    return await run_in_threadpool(discovery.save_settings, SettingsChange.of(body))


@router.post("/api/discovery/scan")
def scan(discovery: Sources) -> dict[str, Any]:
    try:
        return discovery.scan()
    except errors.DomainError:
        raise
    except Exception:
        log.exception("discovery scan failed")
        raise errors.UpstreamFailure(UNAVAILABLE) from None


@router.post("/api/sources/import")
async def import_source(request: Request, discovery: Sources) -> dict[str, str]:
    body = await read_json(request, BODY_LIMIT, TOO_LARGE, NOT_JSON)
    url, clips = import_request(body)
    return await run_in_threadpool(discovery.import_source, url, clips)
