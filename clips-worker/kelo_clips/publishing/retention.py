"""Local clip removal: automatically once every destination confirmed the
post, and on a person's request.

The automatic *retention sweep* deletes a clip's video and subtitle files
when every live posting of the clip is submitted and confirmed, no open
draft names the clip, and the files are plain files listed in a plain
manifest. A *deletion request* is first recorded (in `manual_deletions` and
as `delete_requested_at` in the manifest entry, which hides the clip from
every feature) and then *finished*: the files go as soon as nothing holds
them open. Manifests and receipts stay for history; sources are never
touched.
"""

from __future__ import annotations

import sqlite3
import stat
from collections import defaultdict
from collections.abc import Callable
from dataclasses import dataclass
from datetime import datetime
from pathlib import Path

from kelo_clips.clips import library
from kelo_clips.core import errors
from kelo_clips.core.clock import iso_utc, normal_utc, parse_instant
from kelo_clips.publishing.views import confirmed, json_object

CLIP_NOT_FOUND = "Clip not found."
BEING_SENT = "This clip is being sent. Wait for submission to finish before deleting its local file."
DRAFT_SUBMITTING = "A draft for this clip is being submitted. Wait for it to finish."

Clip = tuple[str, str]


@dataclass(frozen=True)
class DraftHolds:
    """What clip removal respects of the drafts that name a clip, each inside
    the caller's transaction: the clips that open drafts keep, whether a
    draft of the clip is being handed over, and discarding the drafts still
    being edited when the clip goes."""

    kept: Callable[[sqlite3.Connection], set[Clip]]
    submitting: Callable[[sqlite3.Connection, Clip], bool]
    discard: Callable[[sqlite3.Connection, Clip], None]


NO_DRAFTS = DraftHolds(
    kept=lambda _conn: set(), submitting=lambda _conn, _clip: False, discard=lambda _conn, _clip: None
)


@dataclass(frozen=True)
class ClipFiles:
    folder: Path
    manifest: Path
    video: Path

    @property
    def subtitles(self) -> Path:
        return self.video.with_suffix(".ass")


def listed_clip(output: Path, job_id: str, filename: str) -> ClipFiles | None:
    """The clip's files when its job folder and manifest are plain and the
    manifest lists it (with or without a deletion mark); None otherwise."""
    if not (library.is_job_id(job_id) and library.is_clip_file(filename)):
        return None
    folder = output / job_id
    manifest_path = folder / library.MANIFEST
    if folder.is_symlink() or manifest_path.is_symlink() or not manifest_path.is_file():
        return None
    manifest = library.read_manifest(manifest_path)
    entries = manifest.get("clips") if manifest else None
    if not isinstance(entries, list) or not any(isinstance(e, dict) and e.get("file") == filename for e in entries):
        return None
    return ClipFiles(folder, manifest_path, folder / filename)


def _remove(path: Path) -> int | None:
    """Bytes freed by removing a plain file: 0 when it is absent or a link
    (links are left alone), None when it cannot be removed now (held open)."""
    try:
        info = path.lstat()
    except FileNotFoundError:
        return 0
    except OSError:
        return None
    if stat.S_ISLNK(info.st_mode):
        return 0
    try:
        path.unlink()
    except FileNotFoundError:
        return 0
    except OSError:
        return None
    return info.st_size


def _remove_clip(files: ClipFiles) -> int | None:
    freed = 0
    for path in (files.video, files.subtitles):
        removed = _remove(path)
        if removed is None:
            return None
        freed += removed
    return freed


def _record_cleanup(conn: sqlite3.Connection, clip: Clip, freed: int, now: datetime) -> None:
    conn.execute(
        "INSERT OR IGNORE INTO clip_cleanup (job_id, filename, deleted_at, freed_bytes) VALUES (?, ?, ?, ?)",
        (*clip, iso_utc(now), freed),
    )


def _cleaned(conn: sqlite3.Connection) -> set[Clip]:
    return {(r[0], r[1]) for r in conn.execute("SELECT job_id, filename FROM clip_cleanup")}


def retention_sweep(conn: sqlite3.Connection, output: Path, now: datetime, drafts: DraftHolds) -> None:
    """Inside the caller's immediate transaction: remove the clips whose every
    destination confirmed publication."""
    postings: dict[Clip, list[tuple[str, dict | None]]] = defaultdict(list)
    for row in conn.execute(
        "SELECT p.job_id, p.filename, p.status, c.result_json FROM postings p "
        "LEFT JOIN publishing_checks c ON c.post_id = p.id WHERE p.status != 'cancelled'"
    ):
        postings[(row[0], row[1])].append((row[2], json_object(row[3])))
    kept_by_drafts = drafts.kept(conn)
    cleaned = _cleaned(conn)
    for clip, posts in postings.items():
        if not all(
            status == "submitted"
            and confirmed(check)
            and check is not None
            and parse_instant(check.get("confirmed_at")) is not None
            for status, check in posts
        ):
            continue
        if clip in kept_by_drafts or clip in cleaned:
            continue
        files = listed_clip(output, *clip)
        if files is None or files.video.is_symlink() or files.subtitles.is_symlink():
            continue
        freed = _remove_clip(files)
        if freed is not None:
            _record_cleanup(conn, clip, freed, now)


def request_deletion(conn: sqlite3.Connection, files: ClipFiles, clip: Clip, now: datetime, drafts: DraftHolds) -> None:
    """Inside the caller's immediate transaction and job lock: cancel what is
    queued for the clip, record the request and mark the manifest entry."""
    job_id, filename = clip
    sending = conn.execute(
        "SELECT 1 FROM postings WHERE job_id = ? AND filename = ? AND status = 'sending' LIMIT 1", clip
    ).fetchone()
    if sending is not None:
        raise errors.Conflict(BEING_SENT)
    if drafts.submitting(conn, clip):
        raise errors.Conflict(DRAFT_SUBMITTING)
    conn.execute(
        "UPDATE postings SET status = 'cancelled' WHERE job_id = ? AND filename = ? AND status = 'approved'", clip
    )
    # An Instagram container that is not yet published would be published by
    # the next maintenance pass: it goes with the clip.
    for row in conn.execute(
        "SELECT id, remote_json FROM postings WHERE job_id = ? AND filename = ? AND platform = 'instagram' "
        "AND status = 'submitted'",
        clip,
    ).fetchall():
        receipt = json_object(row[1]) or {}
        if receipt.get("container_id") and receipt.get("status") != "published":
            conn.execute("UPDATE postings SET status = 'cancelled' WHERE id = ? AND status = 'submitted'", (row[0],))
    drafts.discard(conn, clip)
    conn.execute(
        "INSERT OR IGNORE INTO manual_deletions (job_id, filename, requested_at) VALUES (?, ?, ?)",
        (job_id, filename, iso_utc(now)),
    )
    manifest = library.read_manifest(files.manifest)
    if manifest is None:
        raise errors.NotFound(CLIP_NOT_FOUND)
    for entry in manifest.get("clips") or []:
        if isinstance(entry, dict) and entry.get("file") == filename and "delete_requested_at" not in entry:
            entry["delete_requested_at"] = iso_utc(now)
    library.write_manifest(files.manifest, manifest)


def _marked_in_manifests(output: Path) -> dict[Clip, str]:
    """Clips whose manifest entry carries a deletion mark, with its time."""
    marked: dict[Clip, str] = {}
    for folder in output.iterdir():
        manifest_path = folder / library.MANIFEST
        if not library.is_job_id(folder.name) or folder.is_symlink() or manifest_path.is_symlink():
            continue
        manifest = library.read_manifest(manifest_path)
        entries = manifest.get("clips") if manifest else None
        for entry in entries if isinstance(entries, list) else []:
            if isinstance(entry, dict) and "delete_requested_at" in entry and isinstance(entry.get("file"), str):
                if library.is_clip_file(entry["file"]):
                    marked[(folder.name, entry["file"])] = str(entry["delete_requested_at"])
    return marked


def finish_deletions(conn: sqlite3.Connection, output: Path, now: datetime) -> set[Clip]:
    """Inside the caller's immediate transaction: remove the files of every
    requested deletion that nothing holds open; returns the requests that
    still wait. A manifest marked without its request recorded (a crash
    between the two) is recorded again first."""
    requested = {(r[0], r[1]) for r in conn.execute("SELECT job_id, filename FROM manual_deletions")}
    known = requested | _cleaned(conn)
    for clip, marked_at in _marked_in_manifests(output).items():
        if clip not in known:
            conn.execute(
                "INSERT INTO manual_deletions (job_id, filename, requested_at) VALUES (?, ?, ?)",
                (*clip, normal_utc(marked_at) or iso_utc(now)),
            )
            requested.add(clip)
    waiting: set[Clip] = set()
    for clip in sorted(requested):
        job_id, filename = clip
        freed = 0
        if library.is_job_id(job_id) and library.is_clip_file(filename) and not (output / job_id).is_symlink():
            removed = _remove_clip(
                ClipFiles(output / job_id, output / job_id / library.MANIFEST, output / job_id / filename)
            )
            if removed is None:
                waiting.add(clip)
                continue
            freed = removed
        _record_cleanup(conn, clip, freed, now)
        conn.execute("DELETE FROM manual_deletions WHERE job_id = ? AND filename = ?", clip)
    return waiting
