"""Entry point: `uvicorn server:app --host 127.0.0.1 --port 8765`.

Loading this module starts the worker (configuration, folders, database,
repairs, background loops). A second worker on a data root that is already
in use stops here, before it touches anything.
"""

from __future__ import annotations

import sys

from kelo_clips.app import create_app
from kelo_clips.core.instance_lock import AnotherWorkerRunning

try:
    app = create_app()
except AnotherWorkerRunning as exc:
    print(exc, file=sys.stderr)
    raise SystemExit(1) from None
