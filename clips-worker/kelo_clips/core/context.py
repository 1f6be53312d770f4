"""What every domain may use of the running worker.

Besides the folders, the token and the database, the context carries the
long-lived services that start-up made (the account connections, the
publishing queue, ...), found by their type: a background step or an
activity check of a domain asks for what it needs with `context.get(Kind)`,
so this module never has to know the domains above it.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path
from typing import TypeVar

from kelo_clips.core.db import Database
from kelo_clips.core.settings import DataPaths

Service = TypeVar("Service")


@dataclass
class WorkerContext:
    code_dir: Path
    paths: DataPaths
    token: str
    db: Database
    services: dict[type, object] = field(default_factory=dict, repr=False)

    def provide(self, service: object) -> None:
        self.services[type(service)] = service

    def get(self, kind: type[Service]) -> Service:
        service = self.services.get(kind)
        if not isinstance(service, kind):
            raise LookupError(f"the worker has no {kind.__name__}")
        return service
