"""The worker's status and whether a restart would interrupt work."""

from __future__ import annotations

from typing import Any

from fastapi import APIRouter

from kelo_clips.deps import Worker
from kelo_clips.status import service

router = APIRouter()


@router.get("/api/status")
def status(worker: Worker) -> dict[str, Any]:
    return service.status(worker.desktop_key, worker.accounts, worker.publishing.health())


@router.get("/api/restart-status")
def restart_status(worker: Worker) -> dict[str, bool]:
    return {"active": worker.restart_active()}
