"""What every domain may use of the running worker."""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path

from kelo_clips.core.db import Database
from kelo_clips.core.settings import DataPaths


@dataclass
class WorkerContext:
    code_dir: Path
    paths: DataPaths
    token: str
    db: Database
    # The domains' long-lived services by domain name, for background steps
    # and for domains that build on another's.
    services: dict[str, object] = field(default_factory=dict)
