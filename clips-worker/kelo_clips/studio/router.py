"""The studio page and its files."""

from __future__ import annotations

from typing import Annotated

from fastapi import APIRouter
from fastapi.responses import FileResponse, HTMLResponse

from kelo_clips.deps import service
from kelo_clips.studio.service import Studio

router = APIRouter()
StudioPage = Annotated[Studio, service(Studio)]


@router.get("/", response_class=HTMLResponse)
def studio_page(studio: StudioPage) -> HTMLResponse:
    return HTMLResponse(studio.page())


@router.get("/assets/{name}")
def asset(name: str, studio: StudioPage) -> FileResponse:
    path, media_type = studio.asset(name)
    return FileResponse(path, media_type=media_type)
