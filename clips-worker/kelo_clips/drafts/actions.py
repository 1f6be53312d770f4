"""The assistant's actions on the studio: one entry point, `run(action, fields)`.

The assistant names an action and sends its fields as it chose them; each
action reads them into the typed request of the service it calls.

Each action reads or changes the person's own clips, drafts and queue; none
of them sends anything to a platform without a person's later review. A
failure answers a sentence: a request that cannot be carried out as asked
answers 400 with its reason, a saved item that cannot be read and a
platform's refusal answer fixed sentences, and replies that already say
what went wrong (not found, conflicts) pass as they are. The two source
actions are the discovery service's scan and overview.
"""

from __future__ import annotations

import json
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import Any

from kelo_clips.accounts.service import Accounts
from kelo_clips.clips import clip_texts
from kelo_clips.clips.jobs import JobTable
from kelo_clips.clips.service import ClipJobs
from kelo_clips.core import errors
from kelo_clips.core.context import WorkerContext
from kelo_clips.discovery.service import Discovery
from kelo_clips.drafts.service import DraftEdit, DraftRequest, Drafts
from kelo_clips.performance.measurements import performance
from kelo_clips.platforms.errors import PlatformRefusal
from kelo_clips.publishing.service import Publishing

MESSAGE_LIMIT = 400
LIBRARY_LIMITS = (1, 50)

UNKNOWN_ACTION = "Unknown KELO action."
PLATFORM_REFUSED = (
    "The platform refused this request. Check Connected accounts, required permissions and API enablement. "
    "Your existing connection is preserved."
)
WHOLE_NUMBER = "Use a whole number for {name}."


def whole_number(body: Mapping[str, Any], name: str, default: int) -> int:
    value = body.get(name, default)
    if isinstance(value, float) and value.is_integer():
        value = int(value)
    if isinstance(value, bool) or not isinstance(value, int):
        raise errors.InvalidRequest(WHOLE_NUMBER.format(name=name))
    return value


@dataclass
class Assistant:
    context: WorkerContext
    accounts: Accounts
    publishing: Publishing
    drafts: Drafts
    discovery: Discovery
    jobs: JobTable
    clip_jobs: ClipJobs
    status: Callable[[], dict[str, Any]]

    def run(self, action: str, fields: Mapping[str, Any]) -> Any:
        handlers: dict[str, Callable[[Mapping[str, Any]], Any]] = {
            "status": self._status,
            "library": self._library,
            "read_clip": self._read_clip,
            "update_clip": lambda b: clip_texts.update_clip(
                self.context.paths.output, self.jobs.lock, clip_texts.ClipTexts.of(b)
            ),
            "prepare_post": lambda b: self.drafts.prepare(DraftRequest.of(b)),
            "update_draft": lambda b: self.drafts.update(DraftEdit.of(b)),
            "drafts": lambda _b: self.drafts.recent(),
            "queue": self._queue,
            "cancel_scheduled": lambda b: self.publishing.cancel(str(b.get("id") or "")),
            "performance": self._performance,
            "discover_sources": lambda _b: self.discovery.scan(),
            "source_picks": lambda _b: self.discovery.overview(),
        }
        handler = handlers.get(action)
        if handler is None:
            raise errors.NotFound(UNKNOWN_ACTION)
        try:
            return handler(fields)
        except PlatformRefusal:
            raise errors.InvalidRequest(PLATFORM_REFUSED) from None
        except errors.InvalidRequest as refused:
            raise errors.InvalidRequest(refused.detail[:MESSAGE_LIMIT], refused.headers) from None
        except errors.DomainError:
            raise
        except (OSError, UnicodeDecodeError, json.JSONDecodeError):
            raise clip_texts.SavedItemUnreadable() from None

    # ------------------------------------------------------------ actions
    def _status(self, _body: Mapping[str, Any]) -> dict[str, Any]:
        return {**self.status(), "jobs": self.jobs.summaries()}

    def _library(self, body: Mapping[str, Any]) -> list[dict[str, Any]]:
        query = body.get("query")
        query = query.lower() if isinstance(query, str) else ""
        limit = max(LIBRARY_LIMITS[0], min(LIBRARY_LIMITS[1], whole_number(body, "limit", 20)))
        found = []
        for job in self.clip_jobs.library():
            for clip in job["clips"]:
                if query and query not in json.dumps(clip, ensure_ascii=False).lower():
                    continue
                found.append({**clip, "job_id": job["id"]})
                if len(found) >= limit:
                    return found
        return found

    def _read_clip(self, body: Mapping[str, Any]) -> dict[str, Any]:
        paths = self.context.paths
        return clip_texts.read_clip(paths.output, paths.work, body.get("job_id"), body.get("filename"))

    def _queue(self, _body: Mapping[str, Any]) -> list[dict[str, Any]]:
        self.publishing.refresh()
        return self.publishing.queue()

    def _performance(self, body: Mapping[str, Any]) -> dict[str, Any]:
        return performance(
            self.accounts,
            platform=str(body.get("platform") or "youtube"),
            limit=whole_number(body, "limit", 20),
            days=whole_number(body, "days", 28),
            watch_time=body.get("watch_time") is True,
        )
