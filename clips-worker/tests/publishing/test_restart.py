"""A worker killed in the middle of an upload: after the restart the post
waits for a person and nothing is sent again."""

from __future__ import annotations

import json
import os
import sqlite3
import time
from collections.abc import Callable
from pathlib import Path

from kelo_clips.vault.store import Vault
from platform_fake import GOOGLE_SCOPES, PlatformFake, Reply
from studio import post, wait_for
from worker_process import WorkerProcess

UPLOADS = "www.googleapis.com/upload/youtube/v3/videos"
INTERRUPTED = "Worker closed during submission. Check the platform before trying again."


def test_kill_during_an_upload_leaves_the_post_for_review(
    platforms: PlatformFake, start_worker: Callable[..., WorkerProcess], data_root: Path
) -> None:
    channel = platforms.youtube_channels[0]
    Vault(data_root / ".local").save(
        "youtube",
        {
            "access_token": platforms.issue_token("youtube", channel=channel["id"]),
            "expires_in": 3599,
            "saved_at": int(time.time()),
            "scope": GOOGLE_SCOPES,
            "channel_id": channel["id"],
            "account": channel["snippet"]["title"],
        },
    )
    job_id = "0123456789abcdef01"
    folder = data_root / "output" / job_id
    folder.mkdir(parents=True)
    (folder / "clip_01.mp4").write_bytes(os.urandom(1 << 20))
    (folder / "manifest.json").write_text(json.dumps({"clips": [{"file": "clip_01.mp4", "start": 0, "end": 30}]}))
    # The platform takes the file and never answers.
    platforms.script("PUT", UPLOADS, Reply(status=200, body={}, delay=60))

    worker = start_worker()
    reply = worker.post("/api/publish", worker.token(), json=post((job_id, "clip_01.mp4")))
    assert reply.status_code == 200, reply.text
    wait_for(lambda: platforms.requests(UPLOADS, "PUT"))
    database = data_root / ".local" / "queue.sqlite3"
    with sqlite3.connect(database) as conn:
        conn.execute(
            "INSERT INTO drafts VALUES ('dddddddddddddddddddd', ?, 1, 'submitting')",
            (json.dumps({"id": "d" * 20, "target": "post", "created_at": "2026-01-01T00:00:00+00:00"}),),
        )
    assert worker.get("/api/restart-status").json() == {"active": True}
    assert worker.process is not None
    worker.process.kill()
    worker.process.wait()

    restarted = start_worker(KELO_DISABLE_SCHEDULER="0")
    (item,) = restarted.get("/api/queue").json()
    assert (item["status"], item["error"], item["delivery"]["state"]) == ("needs_review", INTERRUPTED, "needs_review")
    assert restarted.get("/api/drafts").json()[0]["status"] == "review_required"
    assert restarted.get("/api/restart-status").json() == {"active": False}
    time.sleep(1)  # the publishing loop has ticked by now
    assert (len(platforms.requests(UPLOADS, "POST")), len(platforms.requests(UPLOADS, "PUT"))) == (1, 1)
