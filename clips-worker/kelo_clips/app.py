"""The worker's web application: the request guard, every domain's routes,
and the one table that turns a domain's refusal into an HTTP reply."""

from __future__ import annotations

from fastapi import FastAPI, Request
from fastapi.responses import JSONResponse

from kelo_clips.accounts.router import router as accounts_router
from kelo_clips.clips.router import router as clips_router
from kelo_clips.core import errors
from kelo_clips.core.request_guard import RequestGuard, answer_head_like_get
from kelo_clips.daily.router import router as daily_router
from kelo_clips.discovery.router import router as discovery_router
from kelo_clips.drafts.router import router as drafts_router
from kelo_clips.lifecycle import WorkerState, start_worker
from kelo_clips.memes.router import router as memes_router
from kelo_clips.post_copy.router import router as post_copy_router
from kelo_clips.publishing.router import router as publishing_router
from kelo_clips.review.router import router as review_router
from kelo_clips.status.router import router as status_router
from kelo_clips.studio.router import router as studio_router

# Each refusal class and the status it answers with, as {"detail": sentence}.
STATUSES: dict[type[errors.DomainError], int] = {
    errors.InvalidRequest: 400,
    errors.NotFound: 404,
    errors.Conflict: 409,
    errors.TooLarge: 413,
    errors.Busy: 429,
    errors.UpstreamFailure: 502,
    errors.Unavailable: 503,
}


def status_of(error: errors.DomainError) -> int:
    for kind in type(error).__mro__:
        if kind in STATUSES:
            return STATUSES[kind]
    return 500


async def _refusal(_request: Request, exc: Exception) -> JSONResponse:
    assert isinstance(exc, errors.DomainError)
    return JSONResponse({"detail": exc.detail}, status_code=status_of(exc), headers=exc.headers)


def create_app(state: WorkerState | None = None) -> FastAPI:
    """The application around a started worker (a new one unless given)."""
    state = state or start_worker()
    app = FastAPI(docs_url=None, redoc_url=None, openapi_url=None)
    app.state.services = state.context
    app.add_exception_handler(errors.DomainError, _refusal)
    app.add_middleware(RequestGuard, token=state.token)
    for router in (
        studio_router,
        status_router,
        publishing_router,
        clips_router,
        accounts_router,
        drafts_router,
        discovery_router,
        memes_router,
        post_copy_router,
        review_router,
        daily_router,
    ):
        app.include_router(answer_head_like_get(router))
    state.start_loops()
    return app
