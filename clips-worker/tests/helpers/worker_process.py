"""Runs the real worker (`python server.py`) on a temporary data root."""

from __future__ import annotations

import os
import re
import resource
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import requests

CODE_DIR = Path(__file__).resolve().parents[2]
# Variables of the developer's shell that would change what the worker does.
_DROPPED = (
    "OPENAI_API_KEY",
    "KELO_DESKTOP_PROFILE",
    "KELO_MEDIA_TOOLS",
    "KELO_OPENAI_BASE_URL",
    "KELO_VIDEO_ENCODER",
    "KELO_HIGHLIGHT_MODEL",
    "KELO_CLIPS_DATA_DIR",
)


def worker_env(data_root: Path, **extra: str) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k not in _DROPPED}
    env.update(KELO_CLIPS_DATA_DIR=str(data_root), KELO_DISABLE_SCHEDULER="1", PYTHONUNBUFFERED="1")
    env.update(extra)
    return env


class WorkerProcess:
    def __init__(self, data_root: Path, port: int = 8765, **env: str) -> None:
        self.data_root = data_root
        self.port = port
        self.env = worker_env(data_root, **env)
        self.url = f"http://127.0.0.1:{port}"
        self.process: subprocess.Popen[bytes] | None = None
        self.http = requests.Session()

    def command(self) -> list[str]:
        return [sys.executable, "server.py", "--port", str(self.port)]

    def start(self, descriptor_limit: int | None = None) -> WorkerProcess:
        """Starts the worker, under a lower limit of open files when given."""

        def limit() -> None:
            if descriptor_limit is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptor_limit, descriptor_limit))

        log = open(self.data_root / f"worker-{self.port}.log", "ab")
        self.process = subprocess.Popen(
            self.command(), cwd=CODE_DIR, env=self.env, stdout=log, stderr=subprocess.STDOUT, preexec_fn=limit
        )
        log.close()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"worker exited with {self.process.returncode}: {self.log()}")
            try:
                if self.http.get(self.url + "/api/status", timeout=1).status_code == 200:
                    return self
            except requests.ConnectionError:
                pass
            time.sleep(0.1)
        raise RuntimeError("worker did not answer: " + self.log())

    def log(self) -> str:
        path = self.data_root / f"worker-{self.port}.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def stop(self) -> None:
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def token(self) -> str:
        page = self.http.get(self.url + "/").text
        match = re.search(r'<meta name="kelo-csrf" content="([^"]+)"', page)
        assert match, page
        return match.group(1)

    def get(self, path: str, **kwargs: Any) -> requests.Response:
        return self.http.get(self.url + path, timeout=30, **kwargs)

    def post(self, path: str, token: str | None = None, **kwargs: Any) -> requests.Response:
        headers = dict(kwargs.pop("headers", {}))
        if token is not None:
            headers["x-kelo-csrf"] = token
        return self.http.post(self.url + path, headers=headers, timeout=60, **kwargs)

    def wait_job(self, job_id: str, limit: float = 240) -> dict[str, Any]:
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            job = self.get(f"/api/jobs/{job_id}").json()
            if job["status"] != "processing":
                return job
            time.sleep(0.2)
        raise AssertionError(f"job {job_id} still processing: {job}")
