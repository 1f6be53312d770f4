"""The post assistant's route: proposed copy and time for one clip and destination."""

from __future__ import annotations

from typing import Annotated, Any

from fastapi import APIRouter, Request
from starlette.concurrency import run_in_threadpool

from kelo_clips.core import errors
from kelo_clips.core.json_body import read_json
from kelo_clips.deps import service
from kelo_clips.post_copy.service import CopyRequest, PostCopy

router = APIRouter()
Copywriter = Annotated[PostCopy, service(PostCopy)]

BODY_LIMIT = 8192
TOO_LARGE = "This request is too large."
CHOOSE = "Choose a clip and destination."


@router.post("/api/post-assistant")
async def post_assistant(request: Request, post_copy: Copywriter) -> dict[str, Any]:
    body = await read_json(request, BODY_LIMIT, TOO_LARGE, CHOOSE)
    if not isinstance(body, dict):
        raise errors.InvalidRequest(CHOOSE)
    return await run_in_threadpool(post_copy.answer, CopyRequest.of(body))
