"""Publishing routes: the queue, adding and cancelling posts, refreshing
checks and deleting a local clip."""

from __future__ import annotations

import json
import logging
import sqlite3
from typing import Annotated, Any

from fastapi import APIRouter, Request
from starlette.concurrency import run_in_threadpool

from kelo_clips.core import errors
from kelo_clips.core.clock import parse_instant
from kelo_clips.core.json_body import read_json
from kelo_clips.deps import service
from kelo_clips.platforms.base import TikTokSettings
from kelo_clips.publishing.posts import PostRequest
from kelo_clips.publishing.service import BATCH_SIZE, CONFIRM_DELETION, CONFIRM_REVIEW, ONE_TO_FOUR, Publishing

router = APIRouter()
Queue = Annotated[Publishing, service(Publishing)]
log = logging.getLogger("kelo.clips")

BODY_LIMIT = 32_768
TOO_LARGE = "The publishing review is too large."
INVALID = "Invalid publishing review."
QUEUE_UNREADABLE = "The publishing queue could not be read. Try again in a moment."


class QueueUnreadable(errors.DomainError):
    """The queue's records could not be read (answers 500)."""


@router.get("/api/queue")
def queue_view(queue: Queue) -> list[dict[str, Any]]:
    # Readable without the page's token: a failure answers a fixed sentence,
    # never an exception's own text.
    try:
        return queue.queue()
    except (sqlite3.Error, OSError) as exc:
        log.error("queue view failed: %s", type(exc).__name__)
        raise QueueUnreadable(QUEUE_UNREADABLE) from None


async def _post_body(request: Request) -> Any:
    return await read_json(request, BODY_LIMIT, TOO_LARGE, INVALID)


def _object(body: Any) -> dict[str, Any]:
    if not isinstance(body, dict):
        raise errors.InvalidRequest(INVALID)
    return body


def _text(value: Any) -> str:
    return value if isinstance(value, str) else ""


SETTINGS = tuple(TikTokSettings.__dataclass_fields__)


def tiktok_settings(value: Any) -> TikTokSettings | None:
    """A TikTok post's settings as sent ({setting: true}); None when none were sent."""
    if value is None:
        return None
    if not isinstance(value, dict) or any(not isinstance(value.get(n, False), bool) for n in SETTINGS):
        raise errors.InvalidRequest(INVALID)
    return TikTokSettings(**{name: value.get(name) is True for name in SETTINGS})


def post_request(body: dict[str, Any], *, scheduled: bool, consent: bool | None = None) -> PostRequest:
    """The post a client sent; what it gets wrong the queue refuses in its own order."""
    account, visibility = body.get("account"), body.get("visibility")
    return PostRequest(
        platform=_text(body.get("platform")),
        job_id=_text(body.get("job_id")),
        filename=_text(body.get("filename")),
        title=_text(body.get("title")),
        caption=_text(body.get("caption")),
        consent=body.get("confirm") is True if consent is None else consent,
        scheduled=scheduled,
        time=parse_instant(body.get("scheduled_at")) if scheduled else None,
        visibility=str(visibility) if visibility else None,
        account=None if account is None else account if isinstance(account, str) else json.dumps(account),
        tiktok=tiktok_settings(body.get("tiktok")),
    )


def batch_requests(body: Any) -> list[PostRequest]:
    """The destinations of one reviewed clip; the review's confirmation covers each."""
    if not isinstance(body, dict) or body.get("confirm") is not True:
        raise errors.InvalidRequest(CONFIRM_REVIEW)
    chosen = body.get("posts")
    if (
        not isinstance(chosen, list)
        or not BATCH_SIZE[0] <= len(chosen) <= BATCH_SIZE[1]
        or not all(isinstance(p, dict) for p in chosen)
    ):
        raise errors.InvalidRequest(ONE_TO_FOUR)
    return [post_request(p, scheduled=bool(p.get("scheduled_at")), consent=True) for p in chosen]


@router.post("/api/publish")
async def publish(request: Request, queue: Queue) -> dict[str, Any]:
    body = _object(await _post_body(request))
    return await run_in_threadpool(queue.publish, post_request(body, scheduled=False))


@router.post("/api/schedule")
async def schedule(request: Request, queue: Queue) -> dict[str, Any]:
    body = _object(await _post_body(request))
    return await run_in_threadpool(queue.schedule, post_request(body, scheduled=True))


@router.post("/api/posts/batch")
async def batch(request: Request, queue: Queue) -> dict[str, Any]:
    requests = batch_requests(await _post_body(request))
    return await run_in_threadpool(queue.batch, requests)


@router.post("/api/queue/{item_id}/cancel")
def cancel(item_id: str, queue: Queue) -> dict[str, bool]:
    return queue.cancel(item_id)


@router.post("/api/publishing/refresh")
def refresh(queue: Queue) -> dict[str, Any]:
    return queue.refresh()


@router.delete("/api/clips/{job_id}/{filename}")
async def delete_clip(job_id: str, filename: str, request: Request, queue: Queue) -> dict[str, Any]:
    body = await read_json(request, BODY_LIMIT, TOO_LARGE, INVALID, empty_is_none=True)
    if not isinstance(body, dict) or body.get("confirm") is not True:
        raise errors.InvalidRequest(CONFIRM_DELETION)
    return await run_in_threadpool(queue.delete_clip, job_id, filename, confirmed=True)
