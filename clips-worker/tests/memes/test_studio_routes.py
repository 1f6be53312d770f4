"""Meme studio routes without rendering: refusals of a batch, the lock,
restarts, votes, exports, the latest batch and the footage search budget."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

import pytest

from kelo_clips.clips.library import new_job_id
from kelo_clips.core.settings import CODE_DIR
from kelo_clips.lifecycle import start_worker
from kelo_clips.memes import service, tables
from kelo_clips.memes.profile import TASTE_PROFILE
from meme_studio import Studio


def meme_folder(studio: Studio, entries: list[dict[str, Any]], job_id: str | None = None) -> str:
    """A finished job's folder made by hand: every entry's clip and its stills."""
    job_id = job_id or new_job_id()
    folder = studio.output / job_id
    folder.mkdir(parents=True)
    for entry in entries:
        for suffix in (".mp4", ".png", ".jpg"):
            (folder / entry["file"]).with_suffix(suffix).write_bytes(b"media " + suffix.encode())
    (folder / "manifest.json").write_text(json.dumps({"clips": entries, "kind": "memes", "taste_version": 1}))
    return job_id


def meme(n: int, **extra: Any) -> dict[str, Any]:
    return {"file": f"clip_0{n}.mp4", "hook": f"line {n}", "title": f"line {n}", "is_meme": True, **extra}


def left_behind(studio: Studio) -> list[Path]:
    return list(studio.live.state.paths.work.glob("*-meme"))


@pytest.mark.parametrize(
    "fields,files,detail",
    [
        ({"mode": "gif"}, [], service.CHOOSE_FORMAT),
        ({"music_id": "7"}, [], service.NO_MUSIC_PICKER),
        ({"authorized": "true"}, [("music", "song.mp3")], service.NO_MUSIC_PICKER),
        ({}, [("media", "a.png")], service.CONFIRM_MEDIA),
        ({"authorized": "yes", "source_url": "https://youtu.be/abcdefghijk"}, [], service.CONFIRM_MEDIA),
        ({"authorized": "true"}, [("media", f"{n}.png") for n in range(7)], service.UP_TO_SIX),
        ({"authorized": "true"}, [("media", "a.png"), ("media", "notes.txt")], service.UNSUPPORTED_FILE),
    ],
)
def test_a_batch_is_refused_before_it_starts(studio: Studio, tmp_path: Path, fields, files, detail) -> None:
    uploads = []
    for name, filename in files:
        (tmp_path / filename).write_bytes(b"x")
        uploads.append((name, tmp_path / filename))
    reply = studio.generate(uploads, **fields)
    assert (reply.status_code, reply.json()) == (400, {"detail": detail})
    assert left_behind(studio) == [] and studio.memes.rendering() is False
    assert studio.live.get("/api/memes/recent").json() == {"clips": []}


def test_file_size_limit(studio: Studio, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(service, "MAX_FILE_BYTES", 2 * service.PIECE_BYTES)
    big = tmp_path / "big.mp4"
    big.write_bytes(b"\0" * (2 * service.PIECE_BYTES + 1))
    reply = studio.generate([("media", big)], authorized="true")
    assert (reply.status_code, reply.json()) == (413, {"detail": "Choose files under 100 MB each."})
    assert left_behind(studio) == [] and studio.memes.rendering() is False


def test_one_batch_at_a_time_and_restarts(studio: Studio) -> None:
    memes = studio.memes
    assert memes._lock.acquire(blocking=False)
    try:
        reply = studio.generate(topic="sleep")
        assert (reply.status_code, reply.json()) == (429, {"detail": service.ONE_BATCH})
        assert studio.live.get("/api/restart-status").json() == {"active": True}
    finally:
        memes._lock.release()
    assert studio.live.get("/api/restart-status").json() == {"active": False}

    job_id = new_job_id()
    memes._save(job_id, "working", service.CUTTING, 55)
    for key, detail in [("not-a-job", service.SESSION_NOT_FOUND), (new_job_id(), service.SESSION_NOT_FOUND)]:
        reply = studio.live.get(f"/api/memes/jobs/{key}")
        assert (reply.status_code, reply.json()) == (404, {"detail": detail})
    paths = studio.live.state.paths
    leftovers = [paths.work / f"{job_id}-meme" / "input-0.png", paths.output / job_id / "clip_01.mp4"]
    for path in leftovers:
        path.parent.mkdir(parents=True)
        path.write_bytes(b"half done")
    studio.live.state.close()
    state = start_worker(CODE_DIR)  # the same data root, as after a restart
    try:
        with state.db.unit() as conn:
            assert tables.job(conn, job_id) == {
                "id": job_id,
                "status": "error",
                "message": "Generation was interrupted. Start a new batch.",
                "progress": 0,
            }
        assert [path.parent.exists() for path in leftovers] == [False, False]
    finally:
        state.close()
        studio.live.state = start_worker(CODE_DIR)  # for the fixture's own close


def test_style_is_the_taste_profile(studio: Studio) -> None:
    style = studio.live.get("/api/memes/style").json()
    assert style == TASTE_PROFILE
    assert len(style["references"]) == 5 and all(r["handle"].startswith("@") for r in style["references"])
    assert "not verified as currently trending or licensed for reuse" in style["audio_references"][0]["note"]


def test_votes(studio: Studio) -> None:
    job_id = meme_folder(studio, [meme(1), {"file": "clip_02.mp4", "title": "talk"}])
    for body, status, detail in [
        ({"job_id": job_id, "filename": "clip_01.mp4", "vote": "meh"}, 400, "Choose Keep or Pass."),
        ({"job_id": job_id, "filename": "clip_09.mp4", "vote": "keep"}, 404, "Clip not found"),
        ({"job_id": "../x", "filename": "clip_01.mp4", "vote": "keep"}, 404, "Clip not found"),
        ({"job_id": job_id, "filename": "clip_02.mp4", "vote": "keep"}, 404, "Meme not found."),
    ]:
        reply = studio.live.post("/api/memes/feedback", json=body)
        assert (reply.status_code, reply.json()) == (status, {"detail": detail}), body
    reply = studio.live.post("/api/memes/feedback", json={"job_id": job_id, "filename": "clip_01.mp4", "vote": "pass"})
    assert reply.json() == {"saved": True, "vote": "pass"}
    with studio.live.state.db.unit() as conn:
        assert tables.recent_votes(conn, 16) == [{"vote": "pass", "line": "line 1"}]


def test_exports(studio: Studio) -> None:
    job_id = meme_folder(studio, [meme(1), meme(2, delete_requested_at="2026-01-01T00:00:00Z"), meme(3)])
    folder = studio.output / job_id
    (folder / "clip_03.png").unlink()
    (folder / "clip_03.png").symlink_to(folder / "clip_01.png")
    reply = studio.live.get(f"/api/memes/export/{job_id}/clip_01.jpg")
    assert (reply.status_code, reply.content) == (200, b"media .jpg")
    assert reply.headers["content-disposition"] == 'attachment; filename="clip_01.jpg"'
    for filename in ["clip_01.mp4", "clip_01.gif", "clip_1.png", "manifest.json", "clip_02.png", "clip_03.png"]:
        reply = studio.live.get(f"/api/memes/export/{job_id}/{filename}")
        assert (reply.status_code, reply.json()) == (404, {"detail": "Clip not found"}), filename


def test_recent_is_the_newest_batch_with_clips_on_disk(studio: Studio) -> None:
    older = meme_folder(studio, [meme(1), meme(2)])
    newer = meme_folder(studio, [meme(1)])
    memes = studio.memes
    for job_id, clips in [(older, [meme(1), meme(2)]), (newer, [meme(1)])]:
        memes._save(job_id, "done", service.DONE, 100, clips=clips)
        studio.clock.now += 10
    memes._save(new_job_id(), "error", "failed", 0)
    assert studio.live.get("/api/memes/recent").json()["id"] == newer

    (studio.output / newer / "clip_01.mp4").unlink()
    (studio.output / older / "clip_02.mp4").unlink()
    assert studio.live.get("/api/memes/recent").json() == {
        "id": older,
        "status": "done",
        "message": service.DONE,
        "progress": 100,
        "clips": [meme(1)],
    }
