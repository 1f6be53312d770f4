"""The reviewed exports that queued postings send, and their clean-up.

A posting queued from a publishing package has a delivery asset: the
export file the person reviewed and its fingerprint. Delivery sends that
very file or nothing: a missing, moved or changed export stops the posting
for review. Once a clip is gone (deleted, or removed after its posts were
confirmed), its exports are deleted too.
"""

from __future__ import annotations

import logging
from collections.abc import Mapping
from pathlib import Path
from typing import Any

from kelo_clips.core import errors
from kelo_clips.core.db import Database
from kelo_clips.core.settings import DataPaths
from kelo_clips.publishing.exports import DeliveryFile
from kelo_clips.review import store

log = logging.getLogger("kelo.clips")

MISSING = "Prepared export is missing. Reopen the review."
CHANGED = "Prepared export changed. Delivery stopped for review."


class PackageExports:
    def __init__(self, db: Database, paths: DataPaths) -> None:
        self.db = db
        self.output = paths.output

    def delivery_file(self, posting: Mapping[str, Any]) -> DeliveryFile | None:
        with self.db.unit() as conn:
            asset = conn.execute("SELECT * FROM delivery_assets WHERE post_id = ?", (posting["id"],)).fetchone()
        if asset is None:
            return None
        path = store.safe_path(self.output, asset["video"])
        if not path.is_file():
            raise errors.Conflict(MISSING)
        if store.file_hash(path) != asset["sha256"]:
            raise errors.Conflict(CHANGED)
        return DeliveryFile(path, int(asset["cover_ms"]))

    def clean_up(self) -> None:
        with self.db.unit() as conn:
            assets = conn.execute(
                "SELECT a.job_id, a.filename, a.video, a.cover FROM delivery_assets a "
                "LEFT JOIN postings p ON p.id = a.post_id WHERE p.status IS NULL OR p.status != 'sending'"
            ).fetchall()
        for asset in assets:
            clip = self.output / str(asset["job_id"]) / str(asset["filename"])
            if clip.exists():
                continue
            for relative in (asset["video"], asset["cover"], str(asset["video"]).removesuffix(".mp4") + ".ass"):
                try:
                    store.safe_path(self.output, relative).unlink(missing_ok=True)
                except (errors.DomainError, OSError) as exc:
                    log.info("export clean-up skipped a file: %s", type(exc).__name__)


def export_files(output: Path, post: Mapping[str, Any]) -> tuple[Path, Path]:
    """The checked paths of a package post's export and cover."""
    return store.safe_path(output, post.get("video")), store.safe_path(output, post.get("cover"))
