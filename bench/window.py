#!/usr/bin/env python3
"""Start-up time and idle memory of KELO's window against its floor.

    .venv/bin/python3 bench/window.py [--runs N] [--idle S] [--gpu auto|on|off]

(runs itself in a private network namespace). On a virtual X display (Xvfb)
with openbox, two programs are started in turn, A B A B ..., each time with
a fresh data directory:

- KELO with its window (KELO_GPU as given, default auto);
- the minimal host (bench/minimal_host.c, built here into build/bench/): one
  GTK window of KELO's size with one web view showing the same page, served
  by a headless KELO, with the same start-of-document script, capture timing
  and engine settings as KELO's window chose (read from KELO's log).

For each run the script reports:

- the time from starting the process to the page's first load event. Both
  programs create their capture file exactly 2.5 s after the web view reports
  the completed load, so the load is taken as the moment the file appears
  minus 2.5 s. A test page shown through kelo-window-probe checks that
  offset: it reports the wall-clock time of its own load event, which is
  compared with the moment its capture file appears;
- the total proportional set size (PSS) of the program and all its descendant
  processes (the web engine's web and network processes) after an idle time.

It ends with the medians and their ratios, KELO over the minimal host. A first
run of each, not counted, warms the file caches.
"""

from __future__ import annotations

import argparse
import http.server
import os
import re
import shlex
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from urllib.parse import parse_qsl, urlsplit

import requests
from bench_env import KELO_PORT, own_network_namespace, print_machine

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("KELO_BUILD_DIR", ROOT / "build" / "release"))
BINARY = Path(os.environ.get("KELO_BIN", BUILD / "KELO"))
sys.path.insert(0, str(ROOT / "tests" / "integration"))

import xdisplay  # noqa: E402
from xdisplay import XDisplay  # noqa: E402

PROBE = BUILD / "kelo-window-probe"
HOST_SOURCE = ROOT / "bench" / "minimal_host.c"
HOST = ROOT / "build" / "bench" / "minimal_host"
WINDOW_PORT = KELO_PORT
SERVER_PORT = 48792
CAPTURE_DELAY = 2.5
NO_COMPOSITING = "without GPU compositing"
ENGINE_LIBRARY = "libwebkit2gtk-4.1.so"


def wait_for(what: str, check, timeout: float = 60.0, step: float = 0.002):  # type: ignore[no-untyped-def]
    return xdisplay.wait_for(what, check, timeout=timeout, step=step)


def build_host() -> Path:
    """Compiles the minimal host when its source is newer than the program."""
    if not HOST.exists() or HOST.stat().st_mtime < HOST_SOURCE.stat().st_mtime:
        HOST.parent.mkdir(parents=True, exist_ok=True)
        flags = subprocess.run(
            ["pkg-config", "--cflags", "--libs", "gtk+-3.0", "webkit2gtk-4.1"],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
        subprocess.run(
            ["cc", "-O2", "-Wall", "-Wextra", "-o", str(HOST), str(HOST_SOURCE), *shlex.split(flags)], check=True
        )
    return HOST


def bench_display(base: Path) -> XDisplay:
    """A private display whose environment starts KELO with its window and
    nothing of the caller's KELO settings."""
    display = XDisplay(base)
    for name in ("KELO_HEADLESS", "OPENAI_API_KEY", "KELO_CAPTURE_PATH", "KELO_GPU", "WEBKIT_DISABLE_DMABUF_RENDERER"):
        display.env.pop(name, None)
    display.env["XDG_DATA_HOME"] = str(base / "share")
    return display


def descendants(pid: int) -> list[int]:
    parents: dict[int, int] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        parents[int(entry)] = int(stat.rsplit(")", 1)[1].split()[1])
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(c for c, parent in parents.items() if parent == p)
    return found


def pss_kib(pid: int) -> tuple[str, int]:
    name = Path(f"/proc/{pid}/comm").read_text().strip()
    rollup = Path(f"/proc/{pid}/smaps_rollup").read_text()
    match = re.search(r"^Pss:\s+(\d+) kB", rollup, re.M)
    return name, int(match.group(1)) if match else 0


def session_token(port: int) -> str:
    page = requests.get(f"http://127.0.0.1:{port}/", timeout=5).text
    return re.search(r'name="kelo-session" content="([0-9a-f]{64})"', page).group(1)  # type: ignore[union-attr]


@dataclass
class Run:
    load: float
    memory: dict[str, int] = field(default_factory=dict)
    shared: int = 0  # other programs mapping the engine when memory was read

    @property
    def pss(self) -> int:
        return sum(self.memory.values())


def foreign_engines(tree: list[int]) -> list[int]:
    """Processes outside `tree` that map the web engine's library. Pages they
    share with the tree lower its PSS, so memory is sampled without them."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in tree:
            continue
        try:
            if ENGINE_LIBRARY in Path(f"/proc/{entry}/maps").read_text():
                found.append(int(entry))
        except OSError:
            continue
    return found


def measure(argv: list[str], env: dict[str, str], capture: Path, idle: float, close, log: Path) -> Run:  # type: ignore[no-untyped-def]
    """Starts a program, times its first load by its capture file, sums the
    PSS of its process tree after `idle` seconds (and once no other program
    maps the engine, for up to a minute more) and ends it with `close`."""
    with log.open("wb") as err:
        start = time.monotonic()
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    tree: list[int] = []
    try:
        wait_for("the page capture", capture.exists)
        run = Run(time.monotonic() - start - CAPTURE_DELAY)
        time.sleep(idle)
        tree = descendants(proc.pid)
        quiet_by = time.monotonic() + 60
        while foreign_engines(tree) and time.monotonic() < quiet_by:
            time.sleep(0.5)
            tree = descendants(proc.pid)
        run.shared = len(foreign_engines(tree))
        for pid in tree:
            try:
                name, kib = pss_kib(pid)
            except OSError:
                continue
            run.memory[name] = run.memory.get(name, 0) + kib
        close(proc)
        proc.wait(30)
        return run
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        # The engine's processes end with their program; the next run starts
        # only when they are gone.
        wait_for("the engine's processes to end", lambda: not any(Path(f"/proc/{p}").exists() for p in tree[1:]))


def close_kelo(proc: subprocess.Popen[bytes]) -> None:
    requests.post(
        f"http://127.0.0.1:{WINDOW_PORT}/api/window",
        json={"action": "close"},
        headers={"X-KELO-SESSION": session_token(WINDOW_PORT)},
        timeout=5,
    )


def close_host(proc: subprocess.Popen[bytes]) -> None:
    proc.send_signal(signal.SIGTERM)


LOAD_PAGE = b"""<!doctype html><html><body style="background:#204060"><script>
addEventListener('load', () => fetch('/report?load=' + (performance.timeOrigin + performance.now())));
</script></body></html>"""


def probe_offset(display: XDisplay, base: Path) -> tuple[float, float]:
    """(process start to load event, load event to capture file minus 2.5 s), in seconds."""
    reports: dict[str, str] = {}

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self) -> None:  # noqa: N802
            url = urlsplit(self.path)
            reports.update(parse_qsl(url.query))
            body = b"" if url.path == "/report" else LOAD_PAGE
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args: object) -> None:
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base.mkdir(parents=True)
    capture = base / "probe.png"
    started = time.time()
    proc = subprocess.Popen(
        [str(PROBE), f"http://127.0.0.1:{server.server_address[1]}/", str(base / "data"), str(capture)],
        env=display.env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        wait_for("the probe's capture", capture.exists)
        appeared = time.time()
        wait_for("the load report", lambda: "load" in reports, step=0.01)
        load = float(reports["load"]) / 1000
        return load - started, appeared - CAPTURE_DELAY - load
    finally:
        proc.kill()
        proc.wait()
        server.shutdown()
        server.server_close()


def describe(run: Run) -> str:
    parts = ", ".join(f"{name} {kib / 1024:.1f}" for name, kib in sorted(run.memory.items()))
    note = f" [shared with {run.shared} other engine processes]" if run.shared else ""
    return f"start to first load {run.load * 1000:4.0f} ms; idle PSS {run.pss / 1024:6.1f} MiB ({parts}){note}"


def main() -> None:
    own_network_namespace()
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=int(os.environ.get("BENCH_RUNS", "5")))
    parser.add_argument("--idle", type=float, default=float(os.environ.get("BENCH_IDLE_SECONDS", "10")))
    parser.add_argument("--gpu", choices=["auto", "on", "off"], default="auto", help="KELO_GPU for KELO's window")
    args = parser.parse_args()
    host = build_host()
    print_machine()

    with tempfile.TemporaryDirectory(prefix="kelo-bench-window-") as tmp:
        base = Path(tmp)
        display = bench_display(base / "x")
        server_env = {**display.env, "KELO_HEADLESS": "1", "KELO_PORT": str(SERVER_PORT)}
        server_env["KELO_DATA_DIR"] = str(base / "server")
        server = subprocess.Popen(
            [str(BINARY)],
            env=server_env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        try:
            wait_for("the headless KELO", lambda: _answers(SERVER_PORT), step=0.02)
            if PROBE.exists():
                to_load, lag = probe_offset(display, base / "probe")
                print(
                    f"probe page: start to load event {to_load * 1000:.0f} ms; "
                    f"completed-load hook {lag * 1000:+.0f} ms after the load event"
                )
            host_flags: list[str] | None = None
            kelo_runs: list[Run] = []
            host_runs: list[Run] = []
            for i in range(args.runs + 1):
                counted = i > 0
                run_dir = base / f"kelo-{i}"
                run_dir.mkdir()
                env = {
                    **display.env,
                    "KELO_DATA_DIR": str(run_dir / "data"),
                    "KELO_PORT": str(WINDOW_PORT),
                    "KELO_CAPTURE_PATH": str(run_dir / "page.png"),
                    "KELO_GPU": args.gpu,
                }
                log = run_dir / "kelo.log"
                kelo = measure([str(BINARY)], env, run_dir / "page.png", args.idle, close_kelo, log)
                if host_flags is None:
                    host_flags = ["--no-compositing"] if NO_COMPOSITING in log.read_text() else []
                    drawing = "no GPU compositing" if host_flags else "GPU compositing"
                    print(f"KELO's window: {drawing} (KELO_GPU={args.gpu})")
                run_dir = base / f"host-{i}"
                (run_dir / "data").mkdir(parents=True)
                argv = [
                    str(host),
                    *host_flags,
                    f"http://127.0.0.1:{SERVER_PORT}/",
                    str(run_dir / "data"),
                    str(run_dir / "page.png"),
                ]
                floor = measure(argv, display.env, run_dir / "page.png", args.idle, close_host, run_dir / "host.log")
                label = f"run {i}" if counted else "warm-up"
                print(f"{label:7} KELO          {describe(kelo)}")
                print(f"{'':7} minimal host  {describe(floor)}")
                if counted:
                    kelo_runs.append(kelo)
                    host_runs.append(floor)

            def median(runs: list[Run], key) -> float:  # type: ignore[no-untyped-def]
                return statistics.median(key(r) for r in runs)

            k_load, h_load = median(kelo_runs, lambda r: r.load), median(host_runs, lambda r: r.load)
            k_pss, h_pss = median(kelo_runs, lambda r: r.pss), median(host_runs, lambda r: r.pss)
            print(f"medians over {args.runs} runs each:")
            print(
                f"  start to first load: KELO {k_load * 1000:.0f} ms, "
                f"minimal host {h_load * 1000:.0f} ms, ×{k_load / h_load:.2f}"
            )
            print(f"  idle PSS: KELO {k_pss / 1024:.1f} MiB, minimal host {h_pss / 1024:.1f} MiB, ×{k_pss / h_pss:.2f}")
        finally:
            server.terminate()
            server.wait(10)
            display.close()


def _answers(port: int) -> bool:
    try:
        return requests.get(f"http://127.0.0.1:{port}/api/status", timeout=1).ok
    except requests.RequestException:
        return False


if __name__ == "__main__":
    main()
