"""Routes of the assistant's actions and of publishing drafts."""

from __future__ import annotations

from typing import Annotated, Any

from fastapi import APIRouter, Request
from starlette.concurrency import run_in_threadpool

from kelo_clips.core import errors
from kelo_clips.core.json_body import read_json
from kelo_clips.deps import service
from kelo_clips.drafts.actions import Assistant
from kelo_clips.drafts.service import Drafts, Submission

router = APIRouter()
Actions = Annotated[Assistant, service(Assistant)]
SavedDrafts = Annotated[Drafts, service(Drafts)]

BODY_LIMIT = 1 << 20
EXPECTED_FIELDS = "Expected action fields."
TOO_LARGE = "The action fields are too large."
INVALID_SUBMISSION = "Review the exact draft and confirm this action."


@router.post("/api/assistant/{action}")
async def assistant_action(action: str, request: Request, assistant: Actions) -> Any:
    body = await read_json(request, BODY_LIMIT, TOO_LARGE, EXPECTED_FIELDS)
    if not isinstance(body, dict):
        raise errors.InvalidRequest(EXPECTED_FIELDS)
    return await run_in_threadpool(assistant.run, action, body)


@router.get("/api/drafts")
def drafts(saved: SavedDrafts) -> list[dict[str, Any]]:
    return saved.recent()


@router.get("/api/drafts/{draft_id}")
def draft(draft_id: str, saved: SavedDrafts) -> dict[str, Any]:
    return saved.get(draft_id)


@router.post("/api/drafts/{draft_id}/submit")
async def submit(draft_id: str, request: Request, saved: SavedDrafts) -> dict[str, Any]:
    body = await read_json(request, BODY_LIMIT, TOO_LARGE, INVALID_SUBMISSION, empty_is_none=True)
    return await run_in_threadpool(saved.submit, draft_id, Submission.of(body))
