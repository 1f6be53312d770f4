#!/usr/bin/env python3
"""Latency of the local service's status route against its floor.

    .venv/bin/python3 bench/service.py [--runs N] [--seconds S] [--connections C]

(runs itself in a private network namespace). Two servers answer on loopback:

- headless KELO, GET /api/status;
- the floor (bench/beast_floor.cpp, built here into build/bench/ with the
  flags KELO's own sources are built with): a trivial Boost.Beast server,
  one thread per connection, answering every request with the reply KELO's
  status route gave: the same JSON body and header fields.

wrk (2 threads, 64 connections by default, S seconds) loads each in turn,
A B A B ..., after one short warm-up load each. The script prints every run,
the medians of requests/s and of the latency percentiles, and their ratios,
KELO over the floor. It also prints KELO's resident memory when idle and
after the loads, and one load of PUT /api/preferences (no floor: every save
is an atomic, flushed file write).
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shlex
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

import requests
from bench_env import KELO_PORT, own_network_namespace, print_machine

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("KELO_BUILD_DIR", ROOT / "build" / "release"))
BINARY = Path(os.environ.get("KELO_BIN", BUILD / "KELO"))
FLOOR_SOURCE = ROOT / "bench" / "beast_floor.cpp"
FLOOR = ROOT / "build" / "bench" / "beast_floor"
FLOOR_PORT = 48793
UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3}


def kelo_flags() -> list[str]:
    """The compiler and flags of KELO's HTTP server, from the build's compile commands."""
    for entry in json.loads((BUILD / "compile_commands.json").read_text()):
        if entry["file"].endswith("desktop/support/http_server.cpp"):
            argv = entry.get("arguments") or shlex.split(entry["command"])
            break
    else:
        raise SystemExit("no compile command for http_server.cpp: build KELO first")
    out, skip = [], False
    for arg in argv:
        if skip:
            skip = False
        elif arg in ("-o", "-c", "-MF", "-MT", "-MQ"):
            skip = True
        elif not (arg == "-MD" or arg.startswith("-I") or arg.endswith(".cpp")):
            out.append(arg)
    return out


def build_floor() -> Path:
    if not FLOOR.exists() or FLOOR.stat().st_mtime < FLOOR_SOURCE.stat().st_mtime:
        FLOOR.parent.mkdir(parents=True, exist_ok=True)
        flags = kelo_flags()
        subprocess.run([*flags, "-pthread", "-o", str(FLOOR), str(FLOOR_SOURCE)], check=True)
    return FLOOR


def wrk(url: str, connections: int, seconds: float, script: Path | None = None) -> dict[str, float]:
    argv = ["wrk", "-t2", f"-c{connections}", f"-d{seconds:g}s", "--latency", *(["-s", str(script)] if script else [])]
    text = subprocess.run([*argv, url], check=True, capture_output=True, text=True).stdout
    out = {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))}  # type: ignore[union-attr]
    for pct, value, unit in re.findall(r"^\s+(50|90|99)%\s+([\d.]+)(us|ms|s)$", text, re.M):
        out[f"p{pct}"] = float(value) * UNITS[unit]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", text)
    if errors:
        out["errors"] = 1
    return out


def rss_kib(pid: int) -> int:
    return int(re.search(r"^VmRSS:\s+(\d+)", Path(f"/proc/{pid}/status").read_text(), re.M).group(1))  # type: ignore[union-attr]


def wait_answering(url: str) -> None:
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        try:
            if requests.get(url, timeout=1).ok:
                return
        except requests.RequestException:
            pass
        time.sleep(0.05)
    raise SystemExit(f"{url} did not answer")


def describe(r: dict[str, float]) -> str:
    note = "  (errors)" if r.get("errors") else ""
    return f"{r['rps']:9.0f} req/s; p50 {r['p50']:.3f} ms, p90 {r['p90']:.3f} ms, p99 {r['p99']:.3f} ms{note}"


def main() -> None:
    own_network_namespace()
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--connections", type=int, default=64)
    args = parser.parse_args()
    floor_bin = build_floor()
    print_machine()

    with tempfile.TemporaryDirectory(prefix="kelo-bench-service-") as tmp:
        base = Path(tmp)
        env = {**os.environ, "KELO_HEADLESS": "1", "KELO_DATA_DIR": str(base / "data"), "KELO_PORT": str(KELO_PORT)}
        env.pop("OPENAI_API_KEY", None)
        kelo = subprocess.Popen([str(BINARY)], env=env, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        floor = None
        try:
            status = f"http://127.0.0.1:{KELO_PORT}/api/status"
            wait_answering(status)
            reply = requests.get(status, timeout=5)
            body = base / "status.json"
            body.write_bytes(reply.content)
            # The floor sends KELO's header fields too, so the client reads the same reply from both.
            fields = base / "fields.txt"
            fields.write_text(
                "".join(
                    f"{name}: {value}\n"
                    for name, value in reply.headers.items()
                    if name.lower() not in ("content-length", "connection", "keep-alive", "transfer-encoding")
                )
            )
            floor = subprocess.Popen(
                [str(floor_bin), str(FLOOR_PORT), str(body), str(fields)], stdin=subprocess.DEVNULL
            )
            floor_url = f"http://127.0.0.1:{FLOOR_PORT}/api/status"
            wait_answering(floor_url)
            time.sleep(1)
            print(f"KELO idle resident memory: {rss_kib(kelo.pid) / 1024:.1f} MiB")

            subjects = {"KELO GET /api/status": status, "Beast floor": floor_url}
            results: dict[str, list[dict[str, float]]] = {name: [] for name in subjects}
            for url in subjects.values():
                wrk(url, args.connections, 1)
            for i in range(args.runs):
                for name, url in subjects.items():
                    r = wrk(url, args.connections, args.seconds)
                    results[name].append(r)
                    print(f"run {i + 1} {name:21} {describe(r)}")

            medians = {
                name: {k: statistics.median(r[k] for r in runs) for k in ("rps", "p50", "p90", "p99")}
                for name, runs in results.items()
            }
            kelo_m, floor_m = medians.values()
            print(f"medians over {args.runs} runs of {args.seconds:g} s at {args.connections} connections:")
            for name, m in medians.items():
                print(f"  {name:21} {describe(m)}")
            print(
                "  KELO / floor:         "
                + ", ".join(f"{k} ×{kelo_m[k] / floor_m[k]:.2f}" for k in ("rps", "p50", "p90", "p99"))
            )

            page = requests.get(f"http://127.0.0.1:{KELO_PORT}/", timeout=5).text
            token = re.search(r'name="kelo-session" content="([0-9a-f]{64})"', page).group(1)  # type: ignore[union-attr]
            lua = base / "put.lua"
            lua.write_text(
                'wrk.method = "PUT"\n'
                'wrk.body = \'{"model":"gpt-5","instructions":"Keep answers short.","language":"en-US"}\'\n'
                'wrk.headers["Content-Type"] = "application/json"\n'
                f'wrk.headers["X-KELO-SESSION"] = "{token}"\n'
            )
            put = wrk(f"http://127.0.0.1:{KELO_PORT}/api/preferences", 16, args.seconds, lua)
            print(f"PUT /api/preferences at 16 connections: {describe(put)}")
            print(f"KELO resident memory after the loads: {rss_kib(kelo.pid) / 1024:.1f} MiB")
        finally:
            for p in (kelo, floor):
                if p is not None:
                    p.terminate()
                    p.wait(10)


if __name__ == "__main__":
    main()
