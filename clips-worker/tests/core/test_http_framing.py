"""HTTP framing at the worker's door: ambiguous bodies are refused, and HEAD
is answered wherever GET is."""

from __future__ import annotations

import socket
from collections.abc import Iterator
from pathlib import Path

import pytest
import requests

from live_worker import LiveWorker

JOB = "0123456789abcdef01"


@pytest.fixture
def live(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[LiveWorker]:
    monkeypatch.setenv("KELO_CLIPS_DATA_DIR", str(tmp_path / "data"))
    monkeypatch.setenv("KELO_DISABLE_SCHEDULER", "1")
    finished = tmp_path / "data" / "output" / JOB
    finished.mkdir(parents=True)
    (finished / "manifest.json").write_text('{"clips": [{"file": "clip_01.mp4"}]}')
    (finished / "clip_01.mp4").write_bytes(b"\0" * 4096)
    worker = LiveWorker()
    yield worker
    worker.close()


def exchange(port: int, request: bytes) -> tuple[bytes, bool]:
    """Everything answered to raw bytes, and whether the worker closed the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as conn:
        conn.sendall(request)
        reply = b""
        try:
            while chunk := conn.recv(65536):
                reply += chunk
        except TimeoutError:
            return reply, False
        except ConnectionResetError:
            pass
        return reply, True


@pytest.mark.parametrize(
    "framing",
    [
        "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
        "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n",
    ],
)
@pytest.mark.parametrize("method", ["GET", "POST"])
def test_length_together_with_transfer_coding_is_refused_and_the_connection_closed(
    live: LiveWorker, framing: str, method: str
) -> None:
    host = f"Host: 127.0.0.1:{live.port}\r\n"
    request = (
        f"{method} /api/restart-status HTTP/1.1\r\n{host}x-kelo-csrf: {live.state.token}\r\n{framing}\r\n"
        f"0\r\n\r\nGET /api/status HTTP/1.1\r\n{host}\r\n"
    ).encode()
    reply, closed = exchange(live.port, request)
    assert reply.startswith(b"HTTP/1.1 400 "), reply[:200]
    assert reply.count(b"HTTP/1.1 ") == 1 and closed


@pytest.mark.parametrize(
    "path, status",
    [
        ("/", 200),
        ("/api/status", 200),
        ("/api/restart-status", 200),
        ("/api/library", 200),
        (f"/api/jobs/{JOB}", 200),
        (f"/api/jobs/{JOB}/files/manifest.json", 200),
        (f"/api/jobs/{JOB}/files/clip_01.mp4", 200),
        ("/api/jobs/fedcba9876543210fe", 404),
        ("/assets/nothing.js", 404),
        ("/api/jobs", 405),
    ],
)
def test_head_is_answered_like_get(live: LiveWorker, path: str, status: int) -> None:
    got = requests.get(live.url + path, timeout=10)
    head = requests.head(live.url + path, timeout=10)
    assert (head.status_code, got.status_code) == (status, status)
    assert head.content == b""
    for name in (
        "content-type",
        "content-length",
        "content-disposition",
        "x-content-type-options",
        "content-security-policy",
    ):
        assert head.headers.get(name) == got.headers.get(name), name
