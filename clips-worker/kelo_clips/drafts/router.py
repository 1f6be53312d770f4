"""Routes of the assistant's actions and of publishing drafts."""

from __future__ import annotations

from typing import Any

from fastapi import APIRouter, Request
from starlette.concurrency import run_in_threadpool

from kelo_clips.core import errors
from kelo_clips.core.json_body import read_json
from kelo_clips.deps import Worker

router = APIRouter()

BODY_LIMIT = 1 << 20
EXPECTED_FIELDS = "Expected action fields."
TOO_LARGE = "The action fields are too large."
INVALID_SUBMISSION = "Review the exact draft and confirm this action."


@router.post("/api/assistant/{action}")
async def assistant_action(action: str, request: Request, worker: Worker) -> Any:
    body = await read_json(request, BODY_LIMIT, TOO_LARGE, EXPECTED_FIELDS)
    if not isinstance(body, dict):
        raise errors.InvalidRequest(EXPECTED_FIELDS)
    return await run_in_threadpool(worker.assistant.run, action, body)


@router.get("/api/drafts")
def drafts(worker: Worker) -> list[dict[str, Any]]:
    return worker.drafts.recent()


@router.get("/api/drafts/{draft_id}")
def draft(draft_id: str, worker: Worker) -> dict[str, Any]:
    return worker.drafts.get(draft_id)


@router.post("/api/drafts/{draft_id}/submit")
async def submit(draft_id: str, request: Request, worker: Worker) -> dict[str, Any]:
    body = await read_json(request, BODY_LIMIT, TOO_LARGE, INVALID_SUBMISSION, empty_is_none=True)
    return await run_in_threadpool(worker.drafts.submit, draft_id, body)
