#!/usr/bin/env python3
"""Start-up time and idle memory of KELO's window.

    .venv/bin/python3 bench/window.py      (runs itself in a private network namespace)

On a virtual X display (Xvfb) with openbox, KELO is started BENCH_RUNS times
(default 5), each time with a fresh data directory, and the script reports:

- the time from starting the process to the page's first load event. KELO's
  page capture (KELO_CAPTURE_PATH) creates its file exactly 2.5 s after the
  web view reports the completed load, so the load is taken as the moment the
  file appears minus 2.5 s. A test page shown through kelo-window-probe checks
  that offset: it reports the wall-clock time of its own load event, which is
  compared with the moment its capture file appears;
- the total proportional set size (PSS) of KELO and all its descendant
  processes (the web engine's web and network processes) after 10 s at idle.

Each KELO is ended by the window's close action, the way the page closes it.
"""

from __future__ import annotations

import http.server
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from urllib.parse import parse_qsl, urlsplit

import requests

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("KELO_BUILD_DIR", ROOT / "build" / "release"))
BINARY = Path(os.environ.get("KELO_BIN", BUILD / "KELO"))
sys.path.insert(0, str(ROOT / "tests" / "integration"))

import xdisplay  # noqa: E402
from xdisplay import XDisplay  # noqa: E402

PROBE = BUILD / "kelo-window-probe"
PORT = 48791
CAPTURE_DELAY = 2.5
IDLE_SECONDS = float(os.environ.get("BENCH_IDLE_SECONDS", "10"))
RUNS = int(os.environ.get("BENCH_RUNS", "5"))


def wait_for(what: str, check, timeout: float = 60.0, step: float = 0.002):  # type: ignore[no-untyped-def]
    return xdisplay.wait_for(what, check, timeout=timeout, step=step)


def bench_display(base: Path) -> XDisplay:
    """A private display whose environment starts KELO with its window and
    nothing of the caller's KELO settings."""
    display = XDisplay(base)
    for name in ("KELO_HEADLESS", "OPENAI_API_KEY", "KELO_CAPTURE_PATH"):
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


def kelo_run(display: XDisplay, base: Path, measure_memory: bool) -> tuple[float, dict[str, int]]:
    base.mkdir(parents=True)
    data = base / "data"
    capture = base / "page.png"
    env = {**display.env, "KELO_DATA_DIR": str(data), "KELO_PORT": str(PORT), "KELO_CAPTURE_PATH": str(capture)}
    start = time.monotonic()
    proc = subprocess.Popen(
        [str(BINARY)], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
    )
    try:
        wait_for("the page capture", capture.exists)
        load = time.monotonic() - start - CAPTURE_DELAY
        memory: dict[str, int] = {}
        if measure_memory:
            time.sleep(IDLE_SECONDS)
            for pid in descendants(proc.pid):
                try:
                    name, kib = pss_kib(pid)
                except OSError:
                    continue
                memory[name] = memory.get(name, 0) + kib
        page = requests.get(f"http://127.0.0.1:{PORT}/", timeout=5).text
        token = re.search(r'name="kelo-session" content="([0-9a-f]{64})"', page).group(1)  # type: ignore[union-attr]
        requests.post(
            f"http://127.0.0.1:{PORT}/api/window",
            json={"action": "close"},
            headers={"X-KELO-SESSION": token},
            timeout=5,
        )
        proc.wait(30)
        return load, memory
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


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


def main() -> None:
    if not os.environ.get("KELO_BENCH_NETNS"):
        os.environ["KELO_BENCH_NETNS"] = "1"
        os.execv(str(ROOT / "scripts" / "netns"), [str(ROOT / "scripts" / "netns"), sys.executable, *sys.argv])
    with tempfile.TemporaryDirectory(prefix="kelo-bench-window-") as tmp:
        base = Path(tmp)
        display = bench_display(base / "x")
        try:
            if PROBE.exists():
                to_load, lag = probe_offset(display, base / "probe")
                print(
                    f"probe page: start to load event {to_load * 1000:.0f} ms; "
                    f"completed-load hook {lag * 1000:+.0f} ms after the load event"
                )
            loads, totals = [], []
            for i in range(RUNS):
                load, memory = kelo_run(display, base / f"run-{i}", measure_memory=True)
                loads.append(load)
                total = sum(memory.values())
                totals.append(total)
                parts = ", ".join(f"{name} {kib / 1024:.1f}" for name, kib in sorted(memory.items()))
                print(
                    f"run {i + 1}: start to first load {load * 1000:.0f} ms; idle PSS {total / 1024:.1f} MiB ({parts})"
                )
            print(
                f"start to first load: median {statistics.median(loads) * 1000:.0f} ms, "
                f"min {min(loads) * 1000:.0f} ms, max {max(loads) * 1000:.0f} ms"
            )
            print(f"idle PSS of KELO and its web engine: median {statistics.median(totals) / 1024:.1f} MiB")
        finally:
            display.close()


if __name__ == "__main__":
    main()
