"""Publishing routes: the queue, adding and cancelling posts, refreshing
checks and deleting a local clip."""

from __future__ import annotations

import logging
import sqlite3
from typing import Any

from fastapi import APIRouter, Request
from starlette.concurrency import run_in_threadpool

from kelo_clips.core import errors
from kelo_clips.core.json_body import read_json
from kelo_clips.deps import Worker

router = APIRouter()
log = logging.getLogger("kelo.clips")

BODY_LIMIT = 32_768
TOO_LARGE = "The publishing review is too large."
INVALID = "Invalid publishing review."
QUEUE_UNREADABLE = "The publishing queue could not be read. Try again in a moment."


class QueueUnreadable(errors.DomainError):
    """The queue's records could not be read (answers 500)."""


@router.get("/api/queue")
def queue(worker: Worker) -> list[dict[str, Any]]:
    # Readable without the page's token: a failure answers a fixed sentence,
    # never an exception's own text.
    try:
        return worker.publishing.queue()
    except (sqlite3.Error, OSError) as exc:
        log.error("queue view failed: %s", type(exc).__name__)
        raise QueueUnreadable(QUEUE_UNREADABLE) from None


async def _post_body(request: Request) -> Any:
    return await read_json(request, BODY_LIMIT, TOO_LARGE, INVALID)


def _object(body: Any) -> dict[str, Any]:
    if not isinstance(body, dict):
        raise errors.InvalidRequest(INVALID)
    return body


@router.post("/api/publish")
async def publish(request: Request, worker: Worker) -> dict[str, Any]:
    body = _object(await _post_body(request))
    return await run_in_threadpool(worker.publishing.publish, body)


@router.post("/api/schedule")
async def schedule(request: Request, worker: Worker) -> dict[str, Any]:
    body = _object(await _post_body(request))
    return await run_in_threadpool(worker.publishing.schedule, body)


@router.post("/api/posts/batch")
async def batch(request: Request, worker: Worker) -> dict[str, Any]:
    body = await _post_body(request)
    return await run_in_threadpool(worker.publishing.batch, body)


@router.post("/api/queue/{item_id}/cancel")
def cancel(item_id: str, worker: Worker) -> dict[str, bool]:
    return worker.publishing.cancel(item_id)


@router.post("/api/publishing/refresh")
def refresh(worker: Worker) -> dict[str, Any]:
    return worker.publishing.refresh()


@router.delete("/api/clips/{job_id}/{filename}")
async def delete_clip(job_id: str, filename: str, request: Request, worker: Worker) -> dict[str, Any]:
    body = await read_json(request, BODY_LIMIT, TOO_LARGE, INVALID, empty_is_none=True)
    return await run_in_threadpool(worker.publishing.delete_clip, job_id, filename, body)
