"""The clip jobs of this process, by id.

Only one job processes at a time across the worker; `register_if_idle`
checks and registers together under the job lock. The same lock guards every
rewrite of a manifest.
"""

from __future__ import annotations

import copy
import threading
from typing import Any

MESSAGE_LIMIT = 500


class JobTable:
    """Clip jobs of this process by id; `lock` is the worker's job lock."""

    def __init__(self) -> None:
        self.lock = threading.RLock()
        self._jobs: dict[str, dict[str, Any]] = {}

    def register_if_idle(self, job_id: str, message: str) -> bool:
        with self.lock:
            if self.busy():
                return False
            self._jobs[job_id] = {
                "id": job_id,
                "status": "processing",
                "message": message,
                "progress": 0,
                "result": None,
            }
            return True

    def busy(self) -> bool:
        with self.lock:
            return any(job["status"] == "processing" for job in self._jobs.values())

    def update(self, job_id: str, **changes: Any) -> None:
        if "message" in changes:
            changes["message"] = str(changes["message"])[:MESSAGE_LIMIT]
        with self.lock:
            if job_id in self._jobs:
                self._jobs[job_id].update(changes)

    def remove(self, job_id: str) -> None:
        with self.lock:
            self._jobs.pop(job_id, None)

    def summaries(self) -> list[dict[str, Any]]:
        """Every job of this process: its id, status and message."""
        with self.lock:
            return [{"id": j["id"], "status": j["status"], "message": j["message"]} for j in self._jobs.values()]

    def snapshot(self, job_id: str) -> dict[str, Any] | None:
        with self.lock:
            job = self._jobs.get(job_id)
            return copy.deepcopy(job) if job is not None else None
