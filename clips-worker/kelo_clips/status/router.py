"""The worker's status and whether a restart would interrupt work."""

from __future__ import annotations

from typing import Annotated, Any

from fastapi import APIRouter

from kelo_clips.deps import service
from kelo_clips.status.service import Status

router = APIRouter()
WorkerStatus = Annotated[Status, service(Status)]


@router.get("/api/status")
def status(status: WorkerStatus) -> dict[str, Any]:
    return status.report()


@router.get("/api/restart-status")
def restart_status(status: WorkerStatus) -> dict[str, bool]:
    return {"active": status.restart_active()}
