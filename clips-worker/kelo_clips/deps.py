"""How a route reaches the running worker: `Worker` as a parameter type."""

from __future__ import annotations

from typing import Annotated

from fastapi import Depends, Request

from kelo_clips.lifecycle import WorkerState


def _worker(request: Request) -> WorkerState:
    state: WorkerState = request.app.state.worker
    return state


Worker = Annotated[WorkerState, Depends(_worker)]
