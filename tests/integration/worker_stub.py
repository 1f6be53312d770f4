"""A stand-in clips worker and a KELO program folder around it.

KELO looks for its worker in the `clips-worker` folder beside its own program
file, so each test gets a program folder with a link to the built KELO and a
worker folder of its own. The stand-in worker is started exactly like the real
one (`python -B server.py --port 8765`; its `uvicorn.py` stands in for workers
of earlier versions, started as `python -B -m uvicorn server:app --host
127.0.0.1 --port 8765 --no-access-log`): it answers the worker's status routes,
its page with the request token and the assistant actions as its `stub.json`
says, re-read on every request, and writes what it saw into `events.jsonl`.
Empty modules of the worker's packages let the import probe pass with the
system Python.
"""

from __future__ import annotations

import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

from kelo_harness import Kelo, kelo_binary

PORT = 8765
SYSTEM_PYTHON = "/usr/bin/python3"
WORKER_ARGS = ["-m", "uvicorn", "server:app", "--host", "127.0.0.1", "--port", str(PORT)]
# How KELO starts the worker now; WORKER_ARGS is how earlier versions did.
ENTRY_ARGS = ["-B", "server.py", "--port", str(PORT)]
PACKAGES = [
    "fastapi",
    "multipart",
    "openai",
    "boto3",
    "requests",
    "cryptography",
    "dotenv",
    "yt_dlp",
    "yt_dlp_ejs",
    "cv2",
]

SERVER = r'''
"""Stand-in worker server: `python server.py ...` or `python -m uvicorn server:app ...`."""
import json
import os
import socket
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CONFIG = os.environ.get("STUB_CONFIG") or os.path.join(os.getcwd(), "stub.json")
EVENTS = os.path.join(os.path.dirname(CONFIG), "events.jsonl")
STATUS_REQUESTS = [0]


def config():
    try:
        with open(CONFIG) as f:
            return json.load(f)
    except OSError:
        return {}


def record(**event):
    event["pid"] = os.getpid()
    with open(EVENTS, "a") as f:
        f.write(json.dumps(event) + "\n")


def status_body(c):
    body = {
        "version": "0.6.13",
        "ready": bool(os.environ.get("OPENAI_API_KEY")),
        "platforms": {
            p: {"configured": False, "connected": False} for p in ("youtube", "instagram", "facebook", "tiktok")
        },
        "render_engine": "FFmpeg",
        "post_safety": "consent per destination",
    }
    body.update(c.get("status", {}))
    return {k: v for k, v in body.items() if v is not None}


PAGE = '<html><head><meta name="kelo-csrf" content="{token}"></head><body>Clips</body></html>'
ACTION_PREFIX = "/api/assistant/"


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        c = config()
        record(event="request", method="GET", path=self.path)
        answer = c.get("routes", {}).get(self.path)
        if answer is None and self.path == "/api/status":
            STATUS_REQUESTS[0] += 1
            if STATUS_REQUESTS[0] <= c.get("fail_status_first", 0):
                answer = {"code": 503, "text": "starting"}
            else:
                answer = {"code": 200, "json": status_body(c)}
        if answer is None and self.path == "/":
            answer = {"code": 200, "text": PAGE.format(token=c.get("token", "stub-token"))}
        self.reply(c, answer)

    def do_POST(self):
        c = config()
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode()
        record(
            event="request",
            method="POST",
            path=self.path,
            csrf=self.headers.get("x-kelo-csrf"),
            content_type=self.headers.get("Content-Type"),
            body=body,
        )
        answer = c.get("routes", {}).get("POST " + self.path)
        if answer is None and self.path.startswith(ACTION_PREFIX):
            # Unscripted actions answer what they were given.
            answer = {"code": 200, "json": {"action": self.path[len(ACTION_PREFIX) :], "received": json.loads(body)}}
        self.reply(c, answer)

    def reply(self, c, answer):
        if answer is None:
            answer = {"code": 404, "json": {"detail": "Not Found"}}
        if "hang" in answer:
            time.sleep(answer["hang"])
            return
        data = answer["text"].encode() if "text" in answer else json.dumps(answer.get("json")).encode()
        self.send_response(answer["code"])
        for name, value in answer.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()
        if c.get("exit_after") == self.path:
            record(event="exit")
            os._exit(0)

    def log_message(self, *args):
        pass


class Server(ThreadingHTTPServer):
    daemon_threads = True
    reuse_port = False

    def server_bind(self):
        if self.reuse_port:
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        super().server_bind()


def open_fds():
    fds = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            fds[fd] = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            pass  # the listing's own descriptor
    return fds


def main():
    fds = open_fds()
    record(
        event="start",
        argv=open("/proc/self/cmdline").read().split("\0")[:-1],
        fds=fds,
        own_session=os.getsid(0) == os.getpid(),
        env={
            k: os.environ.get(k)
            for k in ("OPENAI_API_KEY", "KELO_DESKTOP_PROFILE", "KELO_MEDIA_TOOLS", "KELO_OPENAI_BASE_URL")
        },
        cwd=os.getcwd(),
    )
    c = config()
    time.sleep(c.get("start_delay", 0))
    Server.reuse_port = c.get("reuse_port", False)
    server = Server((c.get("bind", "127.0.0.1"), c.get("port", 8765)), Handler)
    record(event="listening")
    server.serve_forever()


if __name__ == "__main__":
    main()
'''

DENO = """
import os


def find_deno_bin():
    if os.path.exists(os.path.join(os.path.dirname(os.path.abspath(__file__)), "probe-fails")):
        raise RuntimeError("deno is missing")
    return "/bin/true"
"""


def write_executable(path: Path, text: str) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(0o755)
    return path


def ffmpeg_script(filters: str = "subtitles", encoders: str = "libx264") -> str:
    """A stand-in ffmpeg that reports the given features."""
    return (
        '#!/bin/sh\ncase "$*" in\n'
        f"*-filters) echo ' ... {filters} ...';;\n"
        f"*-encoders) echo ' V..... {encoders}';;\nesac\nexit 0\n"
    )


FFPROBE_SCRIPT = "#!/bin/sh\nexit 0\n"


def fake_ffmpeg(folder: Path, filters: str = "subtitles", encoders: str = "libx264") -> None:
    """Stand-ins of ffmpeg and ffprobe that report the given features."""
    write_executable(folder / "ffmpeg", ffmpeg_script(filters, encoders))
    write_executable(folder / "ffprobe", FFPROBE_SCRIPT)


def write_stub_modules(folder: Path) -> None:
    """The worker's entry, its uvicorn stand-in and empty modules of its packages."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "server.py").write_text(SERVER)
    (folder / "uvicorn.py").write_text(SERVER)
    (folder / "deno.py").write_text(DENO)
    for name in PACKAGES:
        (folder / f"{name}.py").write_text("")


class Program:
    """A KELO program folder: the built KELO, a stub worker, a tools folder."""

    def __init__(self, root: Path, worker: str = "stub") -> None:
        self.root = root
        self.dir = root / "program"
        self.dir.mkdir(parents=True)
        binary = kelo_binary()
        try:
            os.link(binary, self.dir / "KELO")
        except OSError:
            shutil.copy2(binary, self.dir / "KELO")
        self.binary = self.dir / "KELO"
        self.worker = self.dir / "clips-worker"
        self.tools = root / "tools"
        self.tools.mkdir()
        self.data_home = root / "xdg-data"
        fake_ffmpeg(self.tools)
        if worker == "stub":
            write_stub_modules(self.worker)
            (self.worker / "requirements.txt").write_text("fastapi\n")
            venv_bin = self.worker / ".venv" / "bin"
            venv_bin.mkdir(parents=True)
            (venv_bin / "python3").symlink_to(SYSTEM_PYTHON)
            self.configure()
        elif worker == "folder":
            (self.worker / "server.py").mkdir(parents=True)
        elif worker == "empty":
            self.worker.mkdir()

    def env(self, **extra: str) -> dict[str, str]:
        env = {
            "PATH": f"{self.tools}:/usr/bin:/bin",
            "XDG_DATA_HOME": str(self.data_home),
            "OPENAI_API_KEY": "sk-test-supervision",
            # No download unless a test points this at its fake.
            "KELO_MEDIA_INDEX_URL": "https://127.0.0.1:9",
        }
        env.update(extra)
        return env

    def configure(self, **config: Any) -> None:
        (self.worker / "stub.json").write_text(json.dumps(config))

    def events(self, kind: str | None = None) -> list[dict[str, Any]]:
        return read_events(self.worker / "events.jsonl", kind)

    def kill_workers(self) -> None:
        kill_recorded(self.worker / "events.jsonl")


def read_events(path: Path, kind: str | None = None) -> list[dict[str, Any]]:
    try:
        lines = path.read_text().splitlines()
    except OSError:
        return []
    events = [json.loads(line) for line in lines if line]
    return [e for e in events if kind is None or e["event"] == kind]


def kill_recorded(events: Path) -> None:
    for e in read_events(events, "start"):
        try:
            os.kill(e["pid"], signal.SIGKILL)
        except ProcessLookupError:
            pass


def alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1][0] != "Z"
    except OSError:
        return False


def listening(port: int = PORT, host: str = "127.0.0.1") -> bool:
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex((host, port)) == 0


def wait_until(check: Any, timeout: float = 10.0, what: str = "condition") -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise TimeoutError(f"{what} not reached within {timeout}s")


class OutsideWorker:
    """A stand-in worker started by the test itself (not by KELO)."""

    def __init__(
        self,
        folder: Path,
        args: list[str] | None = None,
        user: int | None = None,
        python: str = SYSTEM_PYTHON,
        **config: Any,
    ) -> None:
        folder.mkdir(parents=True, exist_ok=True)
        write_stub_modules(folder)
        self.folder = folder
        self.config = folder / f"stub-{len(list(folder.glob('stub-*.json')))}.json"
        self.config.write_text(json.dumps(config))
        argv = [python, *(args if args is not None else ["-B", *WORKER_ARGS, "--no-access-log"])]
        if user is not None:
            os.chmod(folder, 0o777)
            for p in folder.iterdir():
                p.chmod(p.stat().st_mode | stat.S_IROTH | stat.S_IWOTH)
            argv = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *argv]
        env = {"PATH": "/usr/bin:/bin", "STUB_CONFIG": str(self.config)}
        self.proc = subprocess.Popen(
            argv, cwd=folder, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
        )
        self.pid = self.proc.pid

    def wait_listening(self) -> OutsideWorker:
        wait_until(
            lambda: (
                any(e["pid"] == self.pid for e in read_events(self.folder / "events.jsonl", "listening"))
                or self.proc.poll() is not None
            ),
            what="stand-in worker listening",
        )
        assert self.proc.poll() is None, "stand-in worker ended early"
        return self

    def requested(self) -> list[str]:
        return [e["path"] for e in read_events(self.folder / "events.jsonl", "request") if e["pid"] == self.pid]

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def start_kelo(program: Program, **env: str) -> Kelo:
    """A headless KELO running from the program folder."""
    return Kelo(data_dir=program.root / "data", binary=program.binary, env=program.env(**env)).start()


@pytest.fixture
def program(tmp_path: Path) -> Iterator[Program]:
    p = Program(tmp_path)
    outside: list[OutsideWorker] = []
    p.outside = outside  # type: ignore[attr-defined]
    yield p
    p.kill_workers()
    for w in outside:
        w.stop()
    wait_until(lambda: not listening(), what="the worker address to be free")
