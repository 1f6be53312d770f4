"""Publishing routes: the queue with its delivery views."""

from __future__ import annotations

from typing import Any

from fastapi import APIRouter

from kelo_clips.deps import Worker
from kelo_clips.publishing import service

router = APIRouter()


@router.get("/api/queue")
def queue(worker: Worker) -> list[dict[str, Any]]:
    return service.queue_view(worker.db)
