"""Entry point: `uvicorn server:app --host 127.0.0.1 --port 8765`.

Loading this module starts the worker (configuration, folders, database,
repairs, background loops). A second worker on a data root that is already
in use stops here, before it touches anything.
"""
from __future__ import annotations

import sys

from instance_lock import AnotherWorkerRunning
from web_app import create_app

try:
    app = create_app()
except AnotherWorkerRunning as exc:
    print(exc, file=sys.stderr)
    raise SystemExit(1) from None
