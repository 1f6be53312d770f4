"""The worker's web application: the guard, the frame's routes and the clip routes."""
from __future__ import annotations

from typing import Any

from fastapi import APIRouter, Depends, FastAPI, Request
from fastapi.responses import FileResponse, HTMLResponse, JSONResponse

from kelo_clips.clips import library as clip_library
from kelo_clips.media import tools as media_tools
from kelo_clips.publishing import service as publishing_status
from kelo_clips.vault.desktop_key import openai_key
from kelo_clips.core.errors import Refusal
from kelo_clips.core.request_guard import RequestGuard
from kelo_clips.lifecycle import VERSION, WorkerState, start_worker

TOKEN_PLACEHOLDER = "__KELO_CSRF_VALUE__"
ASSETS = {
    "memes.js": "text/javascript",
    "connections.js": "text/javascript",
    "didodizezeza.js": "text/javascript",
    "post-assistant.js": "text/javascript",
    "discovery.js": "text/javascript",
    "studio.js": "text/javascript",
    "daily.js": "text/javascript",
    "studio.css": "text/css",
    "creative.css": "text/css",
    "icon.svg": "image/svg+xml",
    "favicon.ico": "image/x-icon",
    "connection-guide.html": "text/html",
    "connection-guide.mp4": "video/mp4",
    "guide-cover.png": "image/png",
}


def worker(request: Request) -> WorkerState:
    state: WorkerState = request.app.state.worker
    return state


frame = APIRouter()
clips = APIRouter()


@frame.get("/", response_class=HTMLResponse)
def studio_page(state: WorkerState = Depends(worker)) -> HTMLResponse:
    page = (state.code_dir / "static" / "index.html").read_text(encoding="utf-8")
    return HTMLResponse(page.replace(TOKEN_PLACEHOLDER, state.token))


@frame.get("/assets/{name}")
def asset(name: str, state: WorkerState = Depends(worker)) -> FileResponse:
    path = state.code_dir / "static" / name
    if name not in ASSETS or not path.is_file():
        raise Refusal(404, "Asset not found")
    return FileResponse(path, media_type=ASSETS[name])


@frame.get("/api/status")
def status(state: WorkerState = Depends(worker)) -> dict[str, Any]:
    state.desktop_key.refresh()
    return {
        "version": VERSION,
        "ready": bool(openai_key()),
        "platforms": state.accounts_view(),
        "media": media_tools.media_status(),
        "render_engine": "FFmpeg",
        "post_safety": "consent per destination",
    }


@frame.get("/api/restart-status")
def restart_status(state: WorkerState = Depends(worker)) -> dict[str, bool]:
    return {"active": state.restart_active()}


@frame.get("/api/queue")
def queue(state: WorkerState = Depends(worker)) -> list[dict[str, Any]]:
    return publishing_status.queue_view(state.db)


@clips.post("/api/jobs")
async def create_job(request: Request, state: WorkerState = Depends(worker)) -> dict[str, str]:
    return await state.clip_jobs.start(request)


@clips.get("/api/jobs/{job_id}")
def job_state(job_id: str, state: WorkerState = Depends(worker)) -> dict[str, Any]:
    return state.clip_jobs.state(job_id)


@clips.get("/api/jobs/{job_id}/files/{filename}")
def job_file(job_id: str, filename: str, state: WorkerState = Depends(worker)) -> FileResponse:
    path, media_type = state.clip_jobs.file(job_id, filename)
    if media_type == "video/mp4":
        return FileResponse(path, media_type=media_type, filename=filename, content_disposition_type="inline")
    return FileResponse(path, media_type=media_type)


@clips.get("/api/library")
def library(state: WorkerState = Depends(worker)) -> list[dict[str, Any]]:
    return clip_library.library(state.paths.output, state.db)


async def _refusal(_request: Request, exc: Exception) -> JSONResponse:
    assert isinstance(exc, Refusal)
    return JSONResponse({"detail": exc.detail}, status_code=exc.status, headers=exc.headers)


def create_app(state: WorkerState | None = None) -> FastAPI:
    """The application around a started worker (a new one unless given)."""
    state = state or start_worker()
    app = FastAPI(docs_url=None, redoc_url=None, openapi_url=None)
    app.state.worker = state
    app.add_exception_handler(Refusal, _refusal)
    app.add_middleware(RequestGuard, token=state.token)
    app.include_router(frame)
    app.include_router(clips)
    state.start_loops()
    return app
