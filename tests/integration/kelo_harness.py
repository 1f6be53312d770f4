"""Starts the built KELO program for black-box tests and talks to it.

Suites run inside their own network namespace (scripts/netns), so KELO can
use its fixed port. Each started KELO gets a fresh data directory unless the
test passes one.
"""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import tempfile
import time
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import requests

ROOT = Path(__file__).resolve().parents[2]
# The desktop program's port, from the file that both programs' builds read.
DEFAULT_PORT: int = json.loads((ROOT / "clips-worker" / "kelo_clips" / "identity.json").read_text(encoding="utf-8"))[
    "desktopPort"
]


def kelo_binary() -> Path:
    return Path(os.environ.get("KELO_BIN", ROOT / "build" / "release" / "KELO"))


class Kelo:
    """One running KELO process."""

    def __init__(
        self,
        data_dir: Path | None = None,
        port: int = DEFAULT_PORT,
        env: Mapping[str, str] | None = None,
        binary: Path | None = None,
        headless: bool = True,
    ) -> None:
        self._tmp = None
        if data_dir is None:
            self._tmp = tempfile.TemporaryDirectory(prefix="kelo-data-")
            data_dir = Path(self._tmp.name)
        self.data_dir = Path(data_dir)
        self.port = port
        self.base = f"http://127.0.0.1:{port}"
        self.binary = binary or kelo_binary()
        self._env = dict(os.environ)
        self._env.pop("OPENAI_API_KEY", None)
        self._env.update({"KELO_DATA_DIR": str(self.data_dir), "KELO_PORT": str(port)})
        if headless:
            self._env["KELO_HEADLESS"] = "1"
        if env:
            self._env.update(env)
        self.proc: subprocess.Popen[bytes] | None = None
        self._stderr_path = Path(tempfile.mkstemp(prefix="kelo-stderr-")[1])
        self.token = ""
        self.session = requests.Session()

    # ---------------------------------------------------------------- process
    def start(self, wait: bool = True, timeout: float = 10.0) -> Kelo:
        self._stderr = open(self._stderr_path, "wb")
        self.proc = subprocess.Popen(
            [str(self.binary)],
            env=self._env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=self._stderr,
        )
        if wait:
            self.wait_ready(timeout)
        return self

    def wait_ready(self, timeout: float = 10.0) -> None:
        deadline = time.monotonic() + timeout
        last: Exception | None = None
        while time.monotonic() < deadline:
            if self.proc is not None and self.proc.poll() is not None:
                raise RuntimeError(f"KELO exited with {self.proc.returncode}: {self.stderr()}")
            try:
                page = self.session.get(self.base + "/", timeout=2)
                match = re.search(r'name="kelo-session" content="([0-9a-f]{64})"', page.text)
                if match:
                    self.token = match.group(1)
                    return
            except requests.RequestException as e:
                last = e
            time.sleep(0.05)
        raise TimeoutError(f"KELO did not answer within {timeout}s: {last}; stderr: {self.stderr()}")

    def stop(self, timeout: float = 10.0) -> int | None:
        """Ends KELO through its quit route (or a signal) and returns its exit code."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            try:
                self.post("/api/quit", json={}, timeout=2)
            except requests.RequestException:
                self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._stderr.close()
        return self.proc.returncode

    def stderr(self) -> str:
        try:
            return self._stderr_path.read_text(errors="replace")
        except OSError:
            return ""

    def __enter__(self) -> Kelo:
        return self.start() if self.proc is None else self

    def __exit__(self, *exc: object) -> None:
        self.stop()
        if self._tmp is not None:
            self._tmp.cleanup()

    # ------------------------------------------------------------------- HTTP
    def headers(self, session: bool = True, **extra: str) -> dict[str, str]:
        h = {"X-KELO-SESSION": self.token} if session else {}
        h.update(extra)
        return h

    def get(self, path: str, **kw: Any) -> requests.Response:
        return self.session.get(self.base + path, **kw)

    def post(self, path: str, session: bool = True, **kw: Any) -> requests.Response:
        kw["headers"] = {**self.headers(session), **kw.get("headers", {})}
        return self.session.post(self.base + path, **kw)

    def put(self, path: str, session: bool = True, **kw: Any) -> requests.Response:
        kw["headers"] = {**self.headers(session), **kw.get("headers", {})}
        return self.session.put(self.base + path, **kw)

    def delete(self, path: str, session: bool = True, **kw: Any) -> requests.Response:
        kw["headers"] = {**self.headers(session), **kw.get("headers", {})}
        return self.session.delete(self.base + path, **kw)

    def data_file(self, name: str) -> Path:
        return self.data_dir / name
