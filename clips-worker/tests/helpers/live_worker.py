"""The worker application served in this process on a real socket.

Tests use it where they need both real HTTP (streamed bodies, early replies)
and a hand on the worker's insides, such as a stand-in clip pipeline.
"""

from __future__ import annotations

import socket
import threading
import time
from pathlib import Path
from typing import Any

import pytest
import requests
import uvicorn

from kelo_clips import app as web_app
from kelo_clips.core import serving
from kelo_clips.core.settings import CODE_DIR
from kelo_clips.lifecycle import WorkerState, start_worker


class LiveWorker:
    def __init__(self) -> None:
        self.state: WorkerState = start_worker(CODE_DIR)
        self.app = web_app.create_app(self.state)
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        config = serving.server_config(self.app, "127.0.0.1", self.port, log_level="warning")
        self.server = uvicorn.Server(config)
        self.thread = threading.Thread(target=self.server.run, kwargs={"sockets": [self.sock]}, daemon=True)
        self.thread.start()
        while not self.server.started:
            time.sleep(0.01)

    def post(self, path: str, **kwargs) -> requests.Response:
        headers = {"x-kelo-csrf": self.state.token, **kwargs.pop("headers", {})}
        return requests.post(self.url + path, headers=headers, timeout=30, **kwargs)

    def get(self, path: str) -> requests.Response:
        return requests.get(self.url + path, timeout=30)

    def headers_only(self, path: str, content_length: int) -> str:
        """Send only a request's head, announcing a large body; return the reply."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as conn:
            conn.sendall(
                f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                f"x-kelo-csrf: {self.state.token}\r\n"
                "Content-Type: multipart/form-data; boundary=b\r\n"
                f"Content-Length: {content_length}\r\n\r\n".encode()
            )
            reply = b""
            while b"\r\n\r\n" not in reply or not reply.rstrip().endswith(b"}"):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                reply += chunk
            return reply.decode()

    def wait_job(self, job_id: str, limit: float = 600) -> dict[str, Any]:
        """The clip job once it no longer runs."""
        deadline = time.monotonic() + limit
        while (job := self.get(f"/api/jobs/{job_id}").json())["status"] == "processing":
            assert time.monotonic() < deadline, job
            time.sleep(0.1)
        return job

    def close(self) -> None:
        self.server.should_exit = True
        self.thread.join(10)
        self.state.close()


def clip_job_env(monkeypatch: pytest.MonkeyPatch, data_root: Path, key: str, openai_base: str) -> None:
    """What a clip job in this process reads: its data root, the key and the
    OpenAI address, and nothing of the developer's shell."""
    for name in ("KELO_DESKTOP_PROFILE", "KELO_MEDIA_TOOLS", "KELO_HIGHLIGHT_MODEL", "KELO_VIDEO_ENCODER"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("KELO_CLIPS_DATA_DIR", str(data_root))
    monkeypatch.setenv("KELO_DISABLE_SCHEDULER", "1")
    monkeypatch.setenv("OPENAI_API_KEY", key)
    monkeypatch.setenv("KELO_OPENAI_BASE_URL", openai_base)


def upload_head(port: int, token: str, filename: str, size: int) -> tuple[bytes, bytes, int]:
    """Head, file-part preamble and total length of a one-file multipart upload."""
    preamble = (
        f'--b\r\nContent-Disposition: form-data; name="file"; filename="{filename}"\r\nContent-Type: video/mp4\r\n\r\n'
    ).encode()
    closing = b"\r\n--b--\r\n"
    total = len(preamble) + size + len(closing)
    head = (
        f"POST /api/jobs HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nx-kelo-csrf: {token}\r\n"
        f"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: {total}\r\n\r\n"
    ).encode()
    return head, preamble, total


def stream_upload(worker: LiveWorker, filename: str, size: int, piece: int = 1 << 20) -> tuple[str, int]:
    """Upload `size` bytes in pieces until the worker answers; returns (reply, bytes sent)."""
    import select

    head, preamble, _ = upload_head(worker.port, worker.state.token, filename, size)
    sent = 0
    with socket.create_connection(("127.0.0.1", worker.port), timeout=30) as conn:
        conn.sendall(head + preamble)
        block = b"\0" * piece
        while sent < size:
            if select.select([conn], [], [], 0)[0]:
                break
            try:
                conn.sendall(block[: min(piece, size - sent)])
            except (BrokenPipeError, ConnectionResetError):
                break
            sent += min(piece, size - sent)
        else:
            conn.sendall(b"\r\n--b--\r\n")
        reply = b""
        try:
            while chunk := conn.recv(65536):
                reply += chunk
                if b"\r\n\r\n" in reply and reply.rstrip().endswith(b"}"):
                    break
        except ConnectionResetError:
            pass
    return reply.decode(errors="replace"), sent
