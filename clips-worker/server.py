"""Entry point: `python server.py --port 8765` serves the worker on
127.0.0.1 behind the limits of `kelo_clips.core.serving`.

Loading this module (`server:app`) starts the worker (configuration, folders,
database, repairs, background loops). A second worker on a data root that is
already in use stops here, before it touches anything.
"""

from __future__ import annotations

import argparse
import asyncio
import sys

from kelo_clips.core.identity import PORT

HOST = "127.0.0.1"


def main(argv: list[str]) -> int:
    from kelo_clips.core import serving

    parser = argparse.ArgumentParser(prog="server.py", description="Serves the KELO Clips worker.")
    parser.add_argument("--port", type=int, default=PORT)
    port = parser.parse_args(argv).port
    # The application is loaded by name inside the server's event loop, as
    # `uvicorn server:app` loads it.
    asyncio.run(serving.serve(serving.server_config("server:app", HOST, port)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
else:
    from kelo_clips.app import create_app
    from kelo_clips.core.instance_lock import AnotherWorkerRunning

    try:
        app = create_app()
    except AnotherWorkerRunning as exc:
        print(exc, file=sys.stderr)
        raise SystemExit(1) from None
