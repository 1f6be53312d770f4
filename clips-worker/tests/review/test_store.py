"""Stored packages and exports: interrupted preparations, the path check
every stored export path passes, and the clean-up of exports whose clip is gone."""

from __future__ import annotations

from pathlib import Path

import pytest

from kelo_clips.core.db import Database, migrate
from kelo_clips.core.settings import DataPaths
from kelo_clips.publishing.posts import ReviewedExport
from kelo_clips.review import store as package_store
from kelo_clips.review.exports import PackageExports
from kelo_clips.schema import MIGRATIONS


@pytest.fixture
def paths(tmp_path: Path) -> DataPaths:
    root = tmp_path / "data"
    made = DataPaths(root=root, work=root / "work", output=root / "output", local=root / ".local")
    for folder in (made.work, made.output, made.local):
        folder.mkdir(parents=True)
    return made


@pytest.fixture
def db(paths: DataPaths) -> Database:
    database = Database(paths.database)
    migrate(database, MIGRATIONS)
    return database


def test_preparations_interrupted_by_a_restart_end_in_an_error(db: Database) -> None:
    with db.unit(immediate=True) as conn:
        for key, status in (("a" * 20, "working"), ("b" * 20, "ready"), ("c" * 20, "queued")):
            package_store.save(conn, {"id": key, "status": status, "message": "m", "progress": 40})
    package_store.settle_interrupted(db)
    with db.unit() as conn:
        states = [package_store.load(conn, k * 20) for k in "abc"]
    assert [(s or {}).get("status") for s in states] == ["error", "ready", "queued"]
    assert states[0] == {
        "id": "a" * 20,
        "status": "error",
        "message": "Preparation was interrupted. Reopen the publishing review.",
        "progress": 0,
    }


@pytest.mark.parametrize(
    ("relative", "safe"),
    [
        ("job/delivery/k/youtube.mp4", True),
        ("job/delivery/k/missing.mp4", True),
        ("job/../../secret.mp4", False),
        ("/etc/passwd", False),
        ("job\\..\\..\\secret.mp4", False),
        ("", False),
        (None, False),
        ("job/link/youtube.mp4", False),
        ("job/delivery/k/linked.mp4", False),
    ],
)
def test_stored_paths_stay_inside_the_output_folder_without_links(
    paths: DataPaths, tmp_path: Path, relative: object, safe: bool
) -> None:
    folder = paths.output / "job" / "delivery" / "k"
    folder.mkdir(parents=True)
    (folder / "youtube.mp4").write_bytes(b"v")
    (folder / "linked.mp4").symlink_to(folder / "youtube.mp4")
    (paths.output / "job" / "link").symlink_to(folder)
    if safe:
        assert package_store.safe_path(paths.output, relative) == paths.output / str(relative)
    else:
        with pytest.raises(package_store.UnsafePath, match="Unsafe delivery path."):
            package_store.safe_path(paths.output, relative)


def test_exports_are_cleaned_up_once_their_clip_is_gone(db: Database, paths: DataPaths, tmp_path: Path) -> None:
    outside = tmp_path / "outside.mp4"
    outside.write_bytes(b"keep")
    files = {}
    for job, status in (("gone", "submitted"), ("kept", "approved"), ("sending", "sending")):
        folder = paths.output / job / "delivery" / "k"
        folder.mkdir(parents=True)
        if job != "gone":
            (paths.output / job / "clip_01.mp4").write_bytes(b"c")
        files[job] = [folder / name for name in ("youtube.mp4", "youtube.jpg", "youtube.ass", "look-0.jpg")]
        for path in files[job]:
            path.write_bytes(b"x")
        with db.unit(immediate=True) as conn:
            conn.execute(
                "INSERT INTO postings (id, job_id, filename, platform, title, caption, visibility, scheduled_at, "
                "status, created_at) VALUES (?, ?, 'clip_01.mp4', 'youtube', 'T', 'C', 'public', 'x', ?, 'x')",
                (job, job, status),
            )
            post = {"video": f"{job}/delivery/k/youtube.mp4", "cover": f"{job}/delivery/k/youtube.jpg"}
            package_store.record_asset(conn, job, job, "clip_01.mp4", ReviewedExport(**post, cover_ms=1, sha256="0"))
    (paths.output / "sending" / "clip_01.mp4").unlink()
    # A planted asset pointing outside the output folder is left alone.
    with db.unit(immediate=True) as conn:
        planted = {"video": "../../outside.mp4", "cover": str(outside), "cover_ms": 1, "sha256": "0"}
        package_store.record_asset(conn, "planted", "nothing", "clip_01.mp4", ReviewedExport(**planted))
    PackageExports(db, paths).clean_up()
    assert [p.exists() for p in files["gone"]] == [False, False, False, True]
    assert all(p.exists() for p in files["kept"] + files["sending"])
    assert outside.read_bytes() == b"keep"
