#!/usr/bin/env python3
"""How fast the local service answers while clients hold its connections stuck.

    .venv/bin/python3 bench/hostile_clients.py [--runs N] [--never-reading C] [--trickling C]

(runs itself in a private network namespace). Headless KELO is started once.
Each run opens C clients that pipeline 200 `GET /styles.css` with a 4 KiB
receive buffer and never read, and C clients that send
`PUT /api/preferences` with the page's token, `Content-Length: 10` and then
one byte a second; then it times 8 `GET /api/status` on fresh connections,
one after the other, and closes the clients. The floor is the same 8 requests
to the same KELO with no other client, measured before each run (A B A B …).
The figure to hold: every status answer under load within a second.
"""

from __future__ import annotations

import argparse
import os
import re
import socket
import statistics
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import requests
from bench_env import KELO_PORT, own_network_namespace, print_machine

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("KELO_BUILD_DIR", ROOT / "build" / "release"))
BINARY = Path(os.environ.get("KELO_BIN", BUILD / "KELO"))
ADDRESS = ("127.0.0.1", KELO_PORT)
STATUS = f"http://127.0.0.1:{KELO_PORT}/api/status"


def wait_answering(url: str) -> None:
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            requests.get(url, timeout=1)
            return
        except requests.RequestException:
            time.sleep(0.05)
    raise SystemExit("KELO did not answer")


def status_times(count: int = 8) -> list[float]:
    """Seconds for each status request; a failure counts as infinite."""
    times = []
    for _ in range(count):
        started = time.perf_counter()
        try:
            ok = requests.get(STATUS, timeout=30, headers={"Connection": "close"}).status_code == 200
        except requests.RequestException:
            ok = False
        times.append(time.perf_counter() - started if ok else float("inf"))
    return times


def under_load(token: str, never_reading: int, trickling: int) -> list[float]:
    held: list[socket.socket] = []
    stop = threading.Event()
    try:
        pipelined = f"GET /styles.css HTTP/1.1\r\nHost: 127.0.0.1:{KELO_PORT}\r\n\r\n".encode() * 200
        for _ in range(never_reading):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(10)
            s.connect(ADDRESS)
            s.sendall(pipelined)
            held.append(s)
        head = (
            f"PUT /api/preferences HTTP/1.1\r\nHost: 127.0.0.1:{KELO_PORT}\r\nContent-Type: application/json\r\n"
            f"X-KELO-SESSION: {token}\r\nContent-Length: 10\r\n\r\n{{"
        ).encode()
        tricklers = []
        for _ in range(trickling):
            s = socket.create_connection(ADDRESS, timeout=10)
            s.sendall(head)
            tricklers.append(s)
        held += tricklers

        def trickle() -> None:
            while not stop.wait(1.0):
                for s in tricklers:
                    try:
                        s.send(b" ")
                    except OSError:
                        pass

        threading.Thread(target=trickle, daemon=True).start()
        return status_times()
    finally:
        stop.set()
        for s in held:
            s.close()


def describe(times: list[float]) -> str:
    return f"median {statistics.median(times) * 1e3:.1f} ms, slowest {max(times) * 1e3:.1f} ms"


def main() -> None:
    own_network_namespace()
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--never-reading", type=int, default=256)
    parser.add_argument("--trickling", type=int, default=300)
    args = parser.parse_args()
    print_machine()
    with tempfile.TemporaryDirectory(prefix="kelo-bench-hostile-") as tmp:
        env = {
            **os.environ,
            "KELO_HEADLESS": "1",
            "KELO_DATA_DIR": str(Path(tmp) / "data"),
            "KELO_PORT": str(KELO_PORT),
        }
        env.pop("OPENAI_API_KEY", None)
        kelo = subprocess.Popen([str(BINARY)], env=env, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_answering(STATUS)
            page = requests.get(f"http://127.0.0.1:{KELO_PORT}/", timeout=5).text
            token = re.search(r'name="kelo-session" content="([0-9a-f]{64})"', page).group(1)  # type: ignore[union-attr]
            quiet_all: list[float] = []
            loaded_all: list[float] = []
            for run in range(args.runs):
                quiet = status_times()
                loaded = under_load(token, args.never_reading, args.trickling)
                quiet_all += quiet
                loaded_all += loaded
                print(f"run {run + 1}: quiet {describe(quiet)}; under load {describe(loaded)}", flush=True)
                # The stuck connections' threads end before the next quiet measure.
                time.sleep(2)
            print(
                f"over {args.runs} runs, {args.never_reading} never-reading and {args.trickling} trickling clients:\n"
                f"  quiet (floor)  {describe(quiet_all)}\n"
                f"  under load     {describe(loaded_all)}\n"
                f"  answered within a second under load: {sum(t < 1 for t in loaded_all)} of {len(loaded_all)}"
            )
        finally:
            kelo.terminate()
            kelo.wait(10)


if __name__ == "__main__":
    main()
