#!/usr/bin/env python3
"""Latency of GET /api/status while a clips setup job runs.

    .venv/bin/python3 bench/supervision.py      (runs itself in a private network namespace)

A headless KELO runs from a program folder whose clips worker has no Python
environment, so POST /api/clips/setup starts the Python environment job: a
real virtual environment made with the system Python 3.11, pip steps and the
import probe, installing from a local folder of wheels (no network). While the
job runs, wrk loads GET /api/status for BENCH_SECONDS (default 4) from a
second process on loopback: once as a single poller (one connection), once as
a crowd (2 threads, 16 connections). The same two loads without a job give
the baseline. A load that outlasts its job is reported and not counted.
A last job without load shows the CPU time KELO itself spends on a job.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_env import KELO_PORT, own_network_namespace

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "integration"))

from test_python_setup import repair_program  # noqa: E402
from worker_stub import start_kelo  # noqa: E402

SECONDS = int(os.environ.get("BENCH_SECONDS", "4"))
STATUS_URL = f"http://127.0.0.1:{KELO_PORT}/api/status"
LOADS = {"one poller": ["-t1", "-c1"], "16 connections": ["-t2", "-c16"]}


def wrk(args: list[str]) -> str:
    out = subprocess.run(
        ["wrk", *args, f"-d{SECONDS}s", "--latency", STATUS_URL], capture_output=True, text=True, check=True
    ).stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    latency = re.search(r"Latency\s+\S+\s+\S+\s+(\S+)", out)
    p50 = re.search(r"^\s+50%\s+(\S+)", out, re.M)
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    if not (rate and latency and p50 and p99):
        raise SystemExit("unexpected wrk output:\n" + out)
    return f"{float(rate.group(1)):,.0f} requests/s; p50 {p50.group(1)}, p99 {p99.group(1)}, max {latency.group(1)}"


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def setup_state(kelo) -> dict:  # type: ignore[no-untyped-def]
    return kelo.get("/api/clips/status").json()["setup"]


def main() -> None:
    own_network_namespace()
    with tempfile.TemporaryDirectory(prefix="kelo-bench-supervision-") as tmp:
        program = repair_program(Path(tmp), "kelo-stub-deps==1.0")
        kelo = start_kelo(program, PATH=str(program.tools))
        try:
            for name, args in LOADS.items():
                print(f"GET /api/status, {name}, no job: {wrk(args)}")
            for name, args in LOADS.items():
                started = time.monotonic()
                assert kelo.post("/api/clips/setup").json() == {"started": True}
                figures = wrk(args)
                during = setup_state(kelo)
                while setup_state(kelo)["state"] == "running":
                    time.sleep(0.1)
                took = time.monotonic() - started
                final = setup_state(kelo)
                if during["state"] != "running":
                    print(f"GET /api/status, {name}, during a job: not counted, the job ended first ({took:.1f} s)")
                else:
                    print(
                        f"GET /api/status, {name}, during the environment job: {figures} "
                        f"(job {took:.1f} s, {final['state']}; at the end of the load: {during['detail']})"
                    )
                # The next job builds its environment anew.
                for env in program.worker.glob(".venv-repair-*"):
                    shutil.rmtree(env)
            # One more job without load: what KELO itself spends on it.
            started, cpu = time.monotonic(), cpu_seconds(kelo.proc.pid)
            kelo.post("/api/clips/setup")
            while setup_state(kelo)["state"] == "running":
                time.sleep(0.5)
            print(
                f"environment job without load: {time.monotonic() - started:.1f} s, "
                f"{setup_state(kelo)['state']}; KELO's own CPU time meanwhile {cpu_seconds(kelo.proc.pid) - cpu:.2f} s"
            )
        finally:
            kelo.stop()


if __name__ == "__main__":
    main()
