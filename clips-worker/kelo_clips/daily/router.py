"""Daily clips routes: the plan, the day's suggestion, its approval or skip."""

from __future__ import annotations

from typing import Any

from fastapi import APIRouter, Request
from starlette.concurrency import run_in_threadpool

from kelo_clips.core.json_body import read_json
from kelo_clips.daily.service import Daily
from kelo_clips.deps import Worker

router = APIRouter()

BODY_LIMIT = 8192
TOO_LARGE = "This request is too large."
NOT_JSON = "Send the request as a JSON object."


def _daily(worker: Worker) -> Daily:
    return worker.context.get(Daily)


@router.get("/api/daily")
def overview(worker: Worker) -> dict[str, Any]:
    return _daily(worker).view()


@router.post("/api/daily/settings")
async def save_settings(request: Request, worker: Worker) -> dict[str, Any]:
    body = await read_json(request, BODY_LIMIT, TOO_LARGE, NOT_JSON)
    return await run_in_threadpool(_daily(worker).save_plan, body)


@router.post("/api/daily/find")
def find(worker: Worker) -> dict[str, Any]:
    return _daily(worker).find()


@router.post("/api/daily/{day}/approve")
async def approve(day: str, request: Request, worker: Worker) -> dict[str, Any]:
    body = await read_json(request, BODY_LIMIT, TOO_LARGE, NOT_JSON)
    return await run_in_threadpool(_daily(worker).approve, day, body)


@router.post("/api/daily/{day}/skip")
def skip(day: str, worker: Worker) -> dict[str, Any]:
    return _daily(worker).skip(day)
