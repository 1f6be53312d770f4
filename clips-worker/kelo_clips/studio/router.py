"""The studio page and its files."""

from __future__ import annotations

from fastapi import APIRouter
from fastapi.responses import FileResponse, HTMLResponse

from kelo_clips.deps import Worker
from kelo_clips.studio import service

router = APIRouter()


@router.get("/", response_class=HTMLResponse)
def studio_page(worker: Worker) -> HTMLResponse:
    return HTMLResponse(service.page(worker.code_dir / "static" / "studio", worker.token))


@router.get("/assets/{name}")
def asset(name: str, worker: Worker) -> FileResponse:
    path, media_type = service.asset(worker.assets, name)
    return FileResponse(path, media_type=media_type)
