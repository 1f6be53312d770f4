"""The assistant's discovery actions, as the drafts domain dispatches them:
each takes the worker's context and answers a JSON object."""

from __future__ import annotations

from typing import Any

from kelo_clips.core.context import WorkerContext
from kelo_clips.discovery.service import Discovery


def discovery_of(context: WorkerContext) -> Discovery:
    service = context.services.get("discovery")
    if not isinstance(service, Discovery):
        raise LookupError("source discovery is not running in this worker")
    return service


def discover_sources(context: WorkerContext) -> dict[str, Any]:
    """A scan with the saved discovery settings."""
    return discovery_of(context).scan()


def source_picks(context: WorkerContext) -> dict[str, Any]:
    """The saved discovery settings and the latest picks."""
    return discovery_of(context).overview()
