"""Deleting a local clip on request: what is cancelled, what is kept, and a
file still held open."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

import pytest

from kelo_clips.core.clock import iso_utc
from kelo_clips.publishing import retention
from studio import Studio, insert_posting

DELETED = "Local clip deleted. Queued posts cancelled. Existing social posts stay online."
PENDING = "Close video playback; deletion will retry automatically."


def draft(studio: Studio, draft_id: str, clip: tuple[str, str], status: str) -> None:
    payload = {"id": draft_id, "target": "post", "job_id": clip[0], "filename": clip[1], "created_at": iso_utc()}
    studio.execute("INSERT INTO drafts VALUES (?, ?, 1, ?)", draft_id, json.dumps(payload), status)


def test_deleting_a_clip_cancels_what_waits_and_keeps_history(studio: Studio) -> None:
    clip, other = studio.clip(), studio.clip()
    container = {"container_id": "1790", "account_id": "1", "status": "processing"}
    published = {**container, "id": "1800", "status": "published"}
    insert_posting(studio, "a" * 20, clip, "youtube", iso_utc(), "approved")
    insert_posting(studio, "b" * 20, clip, "instagram", iso_utc(), "submitted", remote_json=json.dumps(container))
    # A published Reel stays online; only a container that is not yet published goes with the clip.
    insert_posting(studio, "c" * 20, clip, "instagram", iso_utc(), "submitted", remote_json=json.dumps(published))
    insert_posting(studio, "d" * 20, other, "youtube", iso_utc(), "approved")
    insert_posting(studio, "e" * 20, clip, "tiktok", iso_utc(), "needs_review")
    draft(studio, "f" * 20, clip, "draft")
    draft(studio, "0" * 20, clip, "review_required")

    reply = studio.delete(f"/api/clips/{clip[0]}/{clip[1]}", {"confirm": True})
    assert reply.json() == {
        "deleted": True,
        "pending": False,
        "job_id": clip[0],
        "filename": clip[1],
        "message": DELETED,
    }
    statuses = {r["id"][0]: r["status"] for r in studio.rows("SELECT id, status FROM postings")}
    assert statuses == {"a": "cancelled", "b": "cancelled", "c": "submitted", "d": "approved", "e": "needs_review"}
    drafts = {r["id"][0]: r["status"] for r in studio.rows("SELECT id, status FROM drafts")}
    assert drafts == {"f": "discarded", "0": "review_required"}
    folder = studio.output / clip[0]
    assert not (folder / clip[1]).exists() and not (folder / "clip_01.ass").exists()
    (entry,) = json.loads((folder / "manifest.json").read_text())["clips"]
    assert entry["delete_requested_at"]
    assert studio.get(f"/api/jobs/{clip[0]}/files/{clip[1]}").status_code == 404
    assert (studio.output / other[0] / other[1]).exists()
    assert studio.rows("SELECT job_id FROM clip_cleanup") == [{"job_id": clip[0]}]
    assert studio.rows("SELECT * FROM manual_deletions") == []


@pytest.mark.parametrize(
    "path, body, setup, status, detail",
    [
        (None, {}, None, 400, "Confirm local deletion and cancellation of queued posts for this clip."),
        (None, None, None, 400, "Confirm local deletion and cancellation of queued posts for this clip."),
        ("/api/clips/not-a-job/clip_01.mp4", {"confirm": True}, None, 404, "Clip not found."),
        (None, {"confirm": True}, "manifest without the clip", 404, "Clip not found."),
        (
            None,
            {"confirm": True},
            "sending",
            409,
            "This clip is being sent. Wait for submission to finish before deleting its local file.",
        ),
        (
            None,
            {"confirm": True},
            "submitting",
            409,
            "A draft for this clip is being submitted. Wait for it to finish.",
        ),
    ],
)
def test_deletion_refusals_change_nothing(
    studio: Studio, path: str | None, body: Any, setup: str | None, status: int, detail: str
) -> None:
    clip = studio.clip()
    manifest = studio.output / clip[0] / "manifest.json"
    if setup == "manifest without the clip":
        manifest.write_text(json.dumps({"clips": []}))
    elif setup == "sending":
        insert_posting(studio, "a" * 20, clip, "youtube", iso_utc(), "sending")
    elif setup == "submitting":
        draft(studio, "b" * 20, clip, "submitting")
    before = manifest.read_text()
    reply = studio.delete(path or f"/api/clips/{clip[0]}/{clip[1]}", body)
    assert (reply.status_code, reply.json()) == (status, {"detail": detail})
    assert (studio.output / clip[0] / clip[1]).exists() and manifest.read_text() == before
    assert studio.rows("SELECT * FROM manual_deletions") == []


def test_a_clip_held_open_is_deleted_by_a_later_pass(studio: Studio, monkeypatch: pytest.MonkeyPatch) -> None:
    clip = studio.clip()
    video = studio.output / clip[0] / clip[1]
    real_remove = retention._remove
    monkeypatch.setattr(retention, "_remove", lambda path: None if path == video else real_remove(path))
    reply = studio.delete(f"/api/clips/{clip[0]}/{clip[1]}", {"confirm": True})
    assert (reply.json()["deleted"], reply.json()["pending"], reply.json()["message"]) == (False, True, PENDING)
    assert video.exists()
    # A crash between marking the manifest and recording the request: the next pass repairs it.
    studio.execute("DELETE FROM manual_deletions")
    monkeypatch.setattr(retention, "_remove", real_remove)
    studio.state.publishing.maintenance()
    assert not video.exists()
    assert studio.rows("SELECT job_id, filename FROM clip_cleanup") == [{"job_id": clip[0], "filename": clip[1]}]
    assert studio.rows("SELECT * FROM manual_deletions") == []


def test_links_are_never_followed(studio: Studio, tmp_path: Path) -> None:
    clip = studio.clip()
    outside = tmp_path / "outside.mp4"
    outside.write_bytes(b"keep me")
    video = studio.output / clip[0] / clip[1]
    video.unlink()
    video.symlink_to(outside)
    reply = studio.delete(f"/api/clips/{clip[0]}/{clip[1]}", {"confirm": True})
    assert reply.json()["deleted"] is True
    assert outside.read_bytes() == b"keep me" and video.is_symlink()
