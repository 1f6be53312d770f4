"""Finished clips on disk: the clip rule, manifests and the library.

A clip is addressed by its job id and file name. The pair names a clip only
when the id is well formed, the name is `clip_NN.mp4`, the file exists in the
job's output folder and the folder's manifest lists it without a deletion
request. Every feature goes through `find_clip` to get at a clip.
"""

from __future__ import annotations

import json
import os
import re
import tempfile
import uuid
from pathlib import Path
from typing import Any

from kelo_clips.core.errors import NotFound

JOB_ID = re.compile(r"[a-f0-9]{18}")
CLIP_FILE = re.compile(r"clip_[0-9]{2}\.mp4")
MANIFEST = "manifest.json"
LIBRARY_LIMIT = 40


def new_job_id() -> str:
    return uuid.uuid4().hex[:18]


def is_job_id(value: str) -> bool:
    return JOB_ID.fullmatch(value) is not None


def is_clip_file(value: str) -> bool:
    return CLIP_FILE.fullmatch(value) is not None


def read_manifest(path: Path) -> dict[str, Any] | None:
    """The manifest, or None when it is missing or cannot be read as an object."""
    try:
        data = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return None
    return data if isinstance(data, dict) else None


def write_manifest(path: Path, manifest: dict[str, Any]) -> None:
    """Replace the manifest atomically; callers hold the job lock."""
    text = json.dumps(manifest, indent=2, ensure_ascii=False)
    fd, temporary = tempfile.mkstemp(prefix=".manifest-", suffix=".tmp", dir=path.parent)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as handle:
            handle.write(text)
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(temporary, path)
    except BaseException:
        Path(temporary).unlink(missing_ok=True)
        raise


def _entries(manifest: dict[str, Any]) -> list[dict[str, Any]]:
    clips = manifest.get("clips")
    return [c for c in clips if isinstance(c, dict)] if isinstance(clips, list) else []


def find_clip(output: Path, job_id: str, filename: str) -> Path:
    """The clip's file, or NotFound "Clip not found"."""
    if is_job_id(job_id) and is_clip_file(filename):
        folder = output / job_id
        path = folder / filename
        manifest = read_manifest(folder / MANIFEST)
        if path.is_file() and manifest is not None:
            for entry in _entries(manifest):
                if entry.get("file") == filename and "delete_requested_at" not in entry:
                    return path
    raise NotFound("Clip not found")


def library(output: Path, held: set[tuple[str, str]]) -> list[dict[str, Any]]:
    """Recent jobs with the clips that are free to publish, newest manifest first.

    `held` names the clips (job id, file name) that publishing keeps for itself.
    """
    manifests: list[tuple[float, str, Path]] = []
    for folder in output.iterdir():
        path = folder / MANIFEST
        if is_job_id(folder.name):
            try:
                manifests.append((path.stat().st_mtime, folder.name, path))
            except OSError:
                continue
    manifests.sort(reverse=True)
    jobs: list[dict[str, Any]] = []
    for _mtime, job_id, path in manifests:
        manifest = read_manifest(path)
        if manifest is None:
            continue
        clips = [
            entry
            for entry in _entries(manifest)
            if isinstance(entry.get("file"), str)
            and is_clip_file(entry["file"])
            and "delete_requested_at" not in entry
            and (path.parent / entry["file"]).is_file()
            and (job_id, entry["file"]) not in held
        ]
        if clips:
            jobs.append({"id": job_id, "clips": clips})
            if len(jobs) >= LIBRARY_LIMIT:
                break
    return jobs
