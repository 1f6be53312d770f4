"""A worker in this process with the platform fake: connected accounts, clips
on disk, and a hand on the database, for the publishing, drafts and
measurement tests.

`studio` serves the real application on a socket (LiveWorker) with the
background loops off, so a test decides when the queue ticks; deliveries
started by a confirmation still run on their own threads.
"""

from __future__ import annotations

import json
import os
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
import requests

from kelo_clips.clips.library import new_job_id
from kelo_clips.core.clock import iso_utc
from kelo_clips.platforms.instagram_storage import SETTINGS_ENTRY
from live_worker import LiveWorker
from platform_fake import GOOGLE_SCOPES, PlatformFake
from platform_fixtures import STORAGE

SCOPE_URL = "https://www.googleapis.com/auth/"


class Studio:
    def __init__(self, worker: LiveWorker, fake: PlatformFake) -> None:
        self.worker = worker
        self.fake = fake
        self.state = worker.state
        self.output = worker.state.paths.output

    # ------------------------------------------------------------- HTTP
    def post(self, path: str, body: Any = None, **kwargs: Any) -> requests.Response:
        return self.worker.post(path, json=body, **kwargs) if body is not None else self.worker.post(path, **kwargs)

    def get(self, path: str) -> requests.Response:
        return self.worker.get(path)

    def delete(self, path: str, body: Any = None) -> requests.Response:
        headers = {"x-kelo-csrf": self.state.token}
        return requests.delete(self.worker.url + path, json=body, headers=headers, timeout=30)

    def action(self, name: str, body: Any) -> requests.Response:
        return self.post(f"/api/assistant/{name}", body)

    # ------------------------------------------------------- the records
    def rows(self, sql: str, *args: Any) -> list[dict[str, Any]]:
        with self.state.db.unit() as conn:
            return [dict(r) for r in conn.execute(sql, args)]

    def execute(self, sql: str, *args: Any) -> None:
        with self.state.db.unit(immediate=True) as conn:
            conn.execute(sql, args)

    def posting(self, post_id: str) -> dict[str, Any]:
        (row,) = self.rows("SELECT * FROM postings WHERE id = ?", post_id)
        return row

    def wait_status(self, post_id: str, *statuses: str, limit: float = 30) -> dict[str, Any]:
        return wait_for(lambda: (p := self.posting(post_id))["status"] in statuses and p, limit)

    # ----------------------------------------------------------- set-up
    def clip(self, *, size: int = 64 << 10, number: int = 1, job_id: str | None = None) -> tuple[str, str]:
        """A rendered clip with its subtitles, listed in its job's manifest."""
        job_id = job_id or new_job_id()
        folder = self.output / job_id
        folder.mkdir(parents=True, exist_ok=True)
        filename = f"clip_{number:02d}.mp4"
        (folder / filename).write_bytes(os.urandom(size))
        (folder / f"clip_{number:02d}.ass").write_text("[Script Info]\n", encoding="utf-8")
        manifest_path = folder / "manifest.json"
        manifest = json.loads(manifest_path.read_text()) if manifest_path.exists() else {"clips": []}
        manifest["clips"].append(
            {"file": filename, "start": 10.0, "end": 40.0, "title": "A clip", "caption": "Its caption", "hook": "Hook"}
        )
        manifest_path.write_text(json.dumps(manifest, indent=2))
        return job_id, filename

    def connect(self, platform: str, **extra: Any) -> dict[str, Any]:
        """Saves a working connection of the fake's account, as a finished sign-in would."""
        fake = self.fake
        if platform == "youtube":
            channel = fake.youtube_channels[0]
            record = {
                "access_token": fake.issue_token("youtube", channel=channel["id"]),
                "refresh_token": fake.issue_token("youtube", "refresh", channel=channel["id"]),
                "expires_in": 3599,
                "scope": GOOGLE_SCOPES,
                "channel_id": channel["id"],
                "account": channel["snippet"]["title"],
            }
        elif platform == "instagram":
            user = str(fake.instagram_user["user_id"])
            record = {
                "access_token": fake.issue_token("instagram", user=user),
                "expires_in": 5184000,
                "user_id": user,
                "scope": fake.instagram_user["permissions"],
                "account": f"Instagram Professional: {user}",
            }
            self.state.vault.save(SETTINGS_ENTRY, STORAGE)
        elif platform == "facebook":
            page = fake.facebook_pages[0]
            token = fake.issue_token("facebook", "page", page=page["id"])
            record = {
                "access_token": fake.issue_token("facebook", "user"),
                "expires_in": 5183944,
                "pages": [{**page, "access_token": token}],
                "page_id": page["id"],
                "page_access_token": token,
                "account": page["name"],
            }
        else:
            record = {
                "access_token": fake.issue_token("tiktok", open_id=fake.tiktok_open_id),
                "refresh_token": fake.issue_token("tiktok", "refresh", open_id=fake.tiktok_open_id),
                "expires_in": 86400,
                "open_id": fake.tiktok_open_id,
                "account": f"TikTok: {fake.tiktok_open_id}",
            }
        record.update(saved_at=int(time.time()), **extra)
        self.state.vault.save(platform, record)
        return record


def post(clip: tuple[str, str], platform: str = "youtube", **fields: Any) -> dict[str, Any]:
    return {
        "platform": platform,
        "job_id": clip[0],
        "filename": clip[1],
        "title": "  A title  ",
        "caption": "A caption",
        "confirm": True,
        **fields,
    }


def insert_posting(
    studio: Studio, post_id: str, clip: tuple[str, str], platform: str, scheduled_at: str, status: str, **fields: Any
) -> None:
    row = {
        "id": post_id,
        "job_id": clip[0],
        "filename": clip[1],
        "platform": platform,
        "title": "T",
        "caption": "C",
        "visibility": {"youtube": "public", "tiktok": "PUBLIC_TO_EVERYONE"}.get(platform, "reels"),
        "scheduled_at": scheduled_at,
        "status": status,
        "remote_json": None,
        "error": None,
        "created_at": iso_utc(),
        **fields,
    }
    studio.execute(f"INSERT INTO postings ({', '.join(row)}) VALUES ({', '.join('?' * len(row))})", *row.values())


def wait_for(condition: Callable[[], Any], limit: float = 30) -> Any:
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if value := condition():
            return value
        time.sleep(0.05)
    raise AssertionError("condition not reached in time")


@pytest.fixture
def studio(tmp_path: Path, platforms: PlatformFake, monkeypatch: pytest.MonkeyPatch) -> Iterator[Studio]:
    monkeypatch.setenv("KELO_CLIPS_DATA_DIR", str(tmp_path / "data"))
    monkeypatch.setenv("KELO_DISABLE_SCHEDULER", "1")
    worker = LiveWorker()
    try:
        yield Studio(worker, platforms)
    finally:
        worker.close()
