"""Daily clips routes: the plan, the day's suggestion, its approval or skip."""

from __future__ import annotations

from typing import Annotated, Any

from fastapi import APIRouter, Request
from starlette.concurrency import run_in_threadpool

from kelo_clips.core.json_body import read_json
from kelo_clips.daily.plan import PlanChange
from kelo_clips.daily.service import Approval, Daily
from kelo_clips.deps import service

router = APIRouter()
DailyClips = Annotated[Daily, service(Daily)]

BODY_LIMIT = 8192
TOO_LARGE = "This request is too large."
NOT_JSON = "Send the request as a JSON object."


@router.get("/api/daily")
def overview(daily: DailyClips) -> dict[str, Any]:
    return daily.view()


@router.post("/api/daily/settings")
async def save_settings(request: Request, daily: DailyClips) -> dict[str, Any]:
    body = await read_json(request, BODY_LIMIT, TOO_LARGE, NOT_JSON)
    return await run_in_threadpool(daily.save_plan, PlanChange.of(body))


@router.post("/api/daily/find")
def find(daily: DailyClips) -> dict[str, Any]:
    return daily.find()


@router.post("/api/daily/{day}/approve")
async def approve(day: str, request: Request, daily: DailyClips) -> dict[str, Any]:
    body = await read_json(request, BODY_LIMIT, TOO_LARGE, NOT_JSON)
    return await run_in_threadpool(daily.approve, day, Approval.of(body))


@router.post("/api/daily/{day}/skip")
def skip(day: str, daily: DailyClips) -> dict[str, Any]:
    return daily.skip(day)
