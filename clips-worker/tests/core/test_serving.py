"""The worker's door under clients that hold connections: idle crowds under a
low descriptor limit, half-closed requests, heads that never finish."""

from __future__ import annotations

import asyncio
import select
import socket
import time
from collections.abc import Iterator
from pathlib import Path

import pytest
import requests

from kelo_clips.core import serving
from live_worker import LiveWorker
from worker_process import WorkerProcess


@pytest.fixture
def live(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[LiveWorker]:
    monkeypatch.setenv("KELO_CLIPS_DATA_DIR", str(tmp_path / "data"))
    monkeypatch.setenv("KELO_DISABLE_SCHEDULER", "1")
    monkeypatch.setattr(serving, "HEAD_DEADLINE", 1.0)
    worker = LiveWorker()
    yield worker
    worker.close()


def status_request(port: int) -> bytes:
    return f"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()


def read_all(conn: socket.socket) -> bytes:
    reply = b""
    try:
        while chunk := conn.recv(65536):
            reply += chunk
    except (TimeoutError, ConnectionResetError):
        pass
    return reply


def test_status_answers_while_idle_connections_outnumber_the_descriptors(data_root: Path) -> None:
    worker = WorkerProcess(data_root, port=8766).start(descriptor_limit=256)
    crowd: list[socket.socket] = []
    try:
        for _ in range(300):
            crowd.append(socket.create_connection(("127.0.0.1", worker.port), timeout=5))
        for conn in crowd[::3]:
            conn.send(b"GET /api/sta")  # a head that never ends
        answered = 0
        for _ in range(5):
            try:
                answered += requests.get(worker.url + "/api/status", timeout=3).status_code == 200
            except requests.RequestException:
                pass
        assert answered == 5, worker.log()[-2000:]
    finally:
        for conn in crowd:
            conn.close()
        worker.stop()
    assert worker.log().count(serving.EXHAUSTED) <= 1


def test_a_request_followed_by_a_half_close_is_answered(live: LiveWorker) -> None:
    for requests_sent in (1, 2):
        with socket.create_connection(("127.0.0.1", live.port), timeout=10) as conn:
            conn.sendall(status_request(live.port) * requests_sent)
            conn.shutdown(socket.SHUT_WR)
            reply = read_all(conn)
        assert reply.count(b"HTTP/1.1 200 ") == requests_sent, reply[:300]


@pytest.mark.parametrize(
    "sent, trickle",
    [(b"", b""), (b"GET /api/status HTTP/1.1\r\n", b"X-Slow: 1\r\n"), (b"G", b"E")],
)
def test_a_head_that_does_not_arrive_in_time_loses_its_connection(
    live: LiveWorker, sent: bytes, trickle: bytes
) -> None:
    with socket.create_connection(("127.0.0.1", live.port), timeout=10) as conn:
        conn.sendall(sent)
        started = time.monotonic()
        closed = False
        while not closed and time.monotonic() - started < 4:
            try:
                if select.select([conn], [], [], 0.2)[0]:
                    closed = conn.recv(1024) == b""
                else:
                    conn.sendall(trickle)  # trickling does not extend the deadline
            except (BrokenPipeError, ConnectionResetError):
                closed = True
        assert closed and time.monotonic() - started < 4
    # A whole request still gets its reply.
    with socket.create_connection(("127.0.0.1", live.port), timeout=10) as conn:
        conn.sendall(status_request(live.port).replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"))
        assert read_all(conn).startswith(b"HTTP/1.1 200 ")


@pytest.mark.parametrize(
    "limit, cap",
    [(256, 64), (1024, 512), (65536, 512), (100, serving.MIN_CONNECTIONS)],
)
def test_connection_cap_leaves_room_below_the_descriptor_limit(limit: int, cap: int) -> None:
    assert serving.connection_cap(limit) == cap


def test_running_out_of_descriptors_is_logged_once_until_an_accept_succeeds(
    caplog: pytest.LogCaptureFixture,
) -> None:
    failures = serving.AcceptFailures()
    loop = asyncio.new_event_loop()
    failure = {"message": "socket.accept() out of system resource", "exception": OSError(24, "Too many open files")}
    try:
        serving.log.addHandler(caplog.handler)
        for _ in range(5):
            failures(loop, failure)
        failures.recovered()
        failures(loop, failure)
    finally:
        serving.log.removeHandler(caplog.handler)
        loop.close()
    assert [r.getMessage().startswith(serving.EXHAUSTED) for r in caplog.records] == [True, True]
