"""Every route of the worker: none that reads with GET may change state."""

from __future__ import annotations

from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

from kelo_clips import app as web_app
from kelo_clips.core import settings
from kelo_clips.lifecycle import start_worker

# The only GET routes, each of which only reads. The sign-in return address
# is a GET because the platform's redirect makes it one; it acts only on a
# single-use state that this worker handed out.
READ_ONLY = {
    "/",
    "/assets/{name}",
    "/api/status",
    "/api/restart-status",
    "/api/queue",
    "/api/jobs/{job_id}",
    "/api/jobs/{job_id}/files/{filename}",
    "/api/library",
    "/api/oauth/{provider}/callback",
    "/api/connections/{provider}",
    "/api/tiktok/creator",
    "/api/drafts",
    "/api/drafts/{draft_id}",
    "/api/discovery",
    "/api/memes/style",
    "/api/memes/recent",
    "/api/memes/jobs/{key}",
    "/api/memes/export/{job}/{filename}",
}


def routes(items: list[Any]) -> Iterator[tuple[str, set[str]]]:
    for route in items:
        included = getattr(route, "original_router", None)
        if included is not None:
            yield from routes(included.routes)
        elif getattr(route, "methods", None):
            yield route.path, set(route.methods)


def test_no_route_that_changes_state_answers_get(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("KELO_CLIPS_DATA_DIR", str(tmp_path))
    monkeypatch.setenv("KELO_DISABLE_SCHEDULER", "1")
    state = start_worker(settings.CODE_DIR)
    try:
        table = list(routes(web_app.create_app(state).router.routes))
    finally:
        state.close()
    reading = {path for path, methods in table if methods & {"GET", "HEAD"}}
    assert reading == READ_ONLY
    for path, methods in table:
        assert not (methods & {"GET", "HEAD"} and methods - {"GET", "HEAD"}), (path, methods)
    assert ("/api/publishing/refresh", {"POST"}) in table
