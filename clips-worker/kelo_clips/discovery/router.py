"""Source discovery routes: settings, scans and the import of a public video."""

from __future__ import annotations

import logging
from typing import Any

from fastapi import APIRouter, Request
from starlette.concurrency import run_in_threadpool

from kelo_clips.accounts.router import read_json
from kelo_clips.core import errors
from kelo_clips.deps import Worker
from kelo_clips.discovery.providers import UNAVAILABLE

router = APIRouter()

BODY_LIMIT = 8192
TOO_LARGE = "This request is too large."
NOT_JSON = "Send the request as a JSON object."

log = logging.getLogger("kelo.clips")


@router.get("/api/discovery")
def overview(worker: Worker) -> dict[str, Any]:
    return worker.discovery.overview()


@router.post("/api/discovery/settings")
async def save_settings(request: Request, worker: Worker) -> dict[str, Any]:
    body = await read_json(request, BODY_LIMIT, TOO_LARGE, NOT_JSON)
    return await run_in_threadpool(worker.discovery.save_settings, body)


@router.post("/api/discovery/scan")
def scan(worker: Worker) -> dict[str, Any]:
    try:
        return worker.discovery.scan()
    except errors.DomainError:
        raise
    except Exception:
        log.exception("discovery scan failed")
        raise errors.UpstreamFailure(UNAVAILABLE) from None


@router.post("/api/sources/import")
async def import_source(request: Request, worker: Worker) -> dict[str, str]:
    body = await read_json(request, BODY_LIMIT, TOO_LARGE, NOT_JSON)
    return await run_in_threadpool(worker.discovery.import_source, body)
