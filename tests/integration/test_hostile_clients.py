"""The local service facing hostile or broken clients: oversized headers,
deeply nested bodies, floods of idle connections, ambiguous requests, and the
temporary files a crash leaves behind."""

from __future__ import annotations

import os
import resource
import socket
import subprocess
import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

import pytest
import requests

from kelo_harness import Kelo

ADDRESS = ("127.0.0.1", 48791)


def exchange(request: bytes, timeout: float = 5.0) -> tuple[bytes, bool]:
    """Sends raw bytes; returns everything answered and whether the server closed."""
    with socket.create_connection(ADDRESS) as s:
        s.settimeout(timeout)
        s.sendall(request)
        reply = b""
        try:
            while chunk := s.recv(65536):
                reply += chunk
        except TimeoutError:
            return reply, False
        except ConnectionResetError:
            pass
        return reply, True


# ------------------------------------------------------------ header values


@pytest.mark.parametrize(
    "name, value",
    [
        ("Access-Control-Request-Headers", "x-a," * 17500),
        ("Cookie", "; ".join(f"c{i}={'v' * 90}" for i in range(1000))),
    ],
    ids=["preflight", "cookie-jar"],
)
def test_a_header_value_over_64_kib_is_refused_and_serving_goes_on(kelo: Kelo, name: str, value: str) -> None:
    assert len(value) > 65535
    r = requests.options(kelo.base + "/api/status", headers={name: value, "Origin": "http://127.0.0.1:48791"})
    assert r.status_code == 431
    assert kelo.proc is not None and kelo.proc.poll() is None
    assert kelo.get("/api/status").status_code == 200


# ----------------------------------------------------------------- nesting


def nested(depth: int, inner: str = "0") -> str:
    return "[" * depth + inner + "]" * depth


@pytest.mark.parametrize(
    "body",
    [
        '{"chats": ' + nested(100_000) + "}",
        '{"chats": ' + nested(20_000) + "}",
        # A backup import: the conversations come back whole, message by message.
        '{"chats": [{"id": "c1", "messages": [{"role": "user", "content": "hi", "actions": '
        + nested(80, "{}")
        + '}]}], "projects": []}',
    ],
    ids=["100k-levels", "20k-levels", "imported-backup"],
)
def test_deeply_nested_workspace_is_refused_and_nothing_is_written(kelo: Kelo, body: str) -> None:
    assert kelo.put("/api/workspace", json={"chats": [], "projects": [], "active": "kept"}).status_code == 200
    before = kelo.data_file("workspace.json").read_bytes()
    r = kelo.put("/api/workspace", data=body.encode())
    assert (r.status_code, r.json()) == (400, {"error": "Invalid workspace backup."})
    assert kelo.data_file("workspace.json").read_bytes() == before
    assert kelo.get("/api/workspace").json()["active"] == "kept"


def test_deeply_nested_request_data_and_stored_files_are_refused(kelo: Kelo) -> None:
    r = kelo.put("/api/preferences", data=('{"model": "gpt-5", "x": ' + nested(100_000) + "}").encode())
    assert (r.status_code, r.json()) == (400, {"error": "Invalid request data"})
    stored = '{"chats": ' + nested(20_000) + ', "projects": []}'
    kelo.data_dir.mkdir(parents=True, exist_ok=True)
    kelo.data_file("workspace.json").write_text(stored)
    r = kelo.get("/api/workspace")
    assert (r.status_code, r.json()) == (
        500,
        {"error": "Saved workspace could not be read. Your file has been preserved."},
    )
    r = kelo.put("/api/workspace", json={"chats": [], "projects": []})
    assert r.status_code == 409
    assert kelo.data_file("workspace.json").read_text() == stored


# --------------------------------------------------------- idle connections


@pytest.mark.parametrize("first_request", [False, True], ids=["silent", "kept-alive"])
def test_status_answers_while_2000_idle_connections_are_held(tmp_path: Path, first_request: bool) -> None:
    # KELO runs with the usual limit of 1,024 descriptors; the test needs more.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    kelo = Kelo(data_dir=tmp_path / "data")
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))
    try:
        kelo.start()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    held: list[socket.socket] = []
    try:
        for _ in range(2000):
            s = socket.create_connection(ADDRESS, timeout=10)
            held.append(s)
            if first_request:
                s.sendall(b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:48791\r\n\r\n")
        for _ in range(3):
            r = requests.get(kelo.base + "/api/status", timeout=5)
            assert r.status_code == 200
        assert kelo.proc is not None and kelo.proc.poll() is None
    finally:
        for s in held:
            s.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        kelo.stop()
    assert kelo.stderr().count("accept:") <= 1, kelo.stderr()[-2000:]


# ----------------------------------------- stuck replies and slow bodies


@contextmanager
def stuck_clients(token: str, never_reading: int, trickling: int) -> Iterator[None]:
    """Holds connections that pipeline page requests and never read the
    replies, and connections that send a body one byte a second."""
    held: list[socket.socket] = []
    stop = threading.Event()
    try:
        pipelined = b"GET /styles.css HTTP/1.1\r\nHost: 127.0.0.1:48791\r\n\r\n" * 200
        for _ in range(never_reading):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(10)
            s.connect(ADDRESS)
            s.sendall(pipelined)
            held.append(s)
        tricklers: list[socket.socket] = []
        head = (
            "PUT /api/preferences HTTP/1.1\r\nHost: 127.0.0.1:48791\r\nContent-Type: application/json\r\n"
            f"X-KELO-SESSION: {token}\r\nContent-Length: 10\r\n\r\n{{"
        ).encode()
        for _ in range(trickling):
            s = socket.create_connection(ADDRESS, timeout=10)
            s.sendall(head)
            tricklers.append(s)
        held += tricklers

        def trickle() -> None:
            while not stop.wait(1.0):
                for s in tricklers:
                    try:
                        s.send(b" ")
                    except OSError:
                        pass

        sender = threading.Thread(target=trickle, daemon=True)
        sender.start()
        yield
    finally:
        stop.set()
        for s in held:
            s.close()


def test_status_answers_while_clients_stall_replies_and_trickle_bodies(kelo: Kelo) -> None:
    with stuck_clients(kelo.token, never_reading=256, trickling=300):
        for _ in range(8):
            assert requests.get(kelo.base + "/api/status", timeout=10).status_code == 200
    assert kelo.proc is not None and kelo.proc.poll() is None
    assert kelo.get("/api/status").status_code == 200


# -------------------------------------------------------- HTTP strictness


def head(host_lines: str) -> bytes:
    return f"GET /api/status HTTP/1.1\r\n{host_lines}\r\n".encode()


@pytest.mark.parametrize(
    "request_bytes",
    [
        head("Host: 127.0.0.1:48791\r\nHost: evil.test\r\n"),
        head("Host: 127.0.0.1:48791\r\nHost: 127.0.0.1:48791\r\n"),
        head("Host: 127.0.0.1:48791@evil.test\r\n"),
        head("Host: user@127.0.0.1:48791\r\n"),
        head("Host: 127.0.0.1:abc\r\n"),
        head("Host: 127.0.0.1:99999\r\n"),
        head("Host: 127.0.0.1:\r\n"),
        head("Host: 127.0.0.1:48791:1\r\n"),
    ],
    ids=[
        "two-hosts",
        "same-host-twice",
        "user-info-after",
        "user-info-before",
        "port-letters",
        "port-too-big",
        "port-empty",
        "two-ports",
    ],
)
def test_ambiguous_host_is_a_bad_request(kelo: Kelo, request_bytes: bytes) -> None:
    reply, closed = exchange(request_bytes + head("Host: 127.0.0.1:48791\r\n"))
    assert reply.startswith(b"HTTP/1.1 400 "), reply[:200]
    assert reply.count(b"HTTP/1.1 ") == 1 and closed


@pytest.mark.parametrize(
    "coding, status",
    [("gzip, chunked", 501), ("chunked, identity", 400), ("gzip", 400), ("identity", 400)],
)
def test_unknown_transfer_coding_is_refused_and_the_connection_closed(kelo: Kelo, coding: str, status: int) -> None:
    body = '{"model":"o3"}'
    request = (
        f"PUT /api/preferences HTTP/1.1\r\nHost: 127.0.0.1:48791\r\nX-KELO-SESSION: {kelo.token}\r\n"
        f"Transfer-Encoding: {coding}\r\n\r\n{len(body):x}\r\n{body}\r\n0\r\n\r\n"
        "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:48791\r\n\r\n"
    ).encode()
    reply, closed = exchange(request)
    assert reply.startswith(f"HTTP/1.1 {status} ".encode()), reply[:200]
    assert reply.count(b"HTTP/1.1 ") == 1 and closed
    assert not kelo.data_file("preferences.json").exists()


# ---------------------------------------------------- leftovers of a crash


def test_stale_temporary_files_are_removed_at_start_and_nothing_else(tmp_path: Path) -> None:
    data = tmp_path / "data"
    (data / "sub").mkdir(parents=True)
    an_hour_ago = time.time() - 3600
    stale = [".kelo-123456.tmp", ".kelo-0.tmp"]
    kept = [".kelo-12a4.tmp", ".kelo-.tmp", "kelo-123.tmp", ".kelo-123.tmp.bak", "notes.tmp", "sub/.kelo-5.tmp"]
    for name in stale + kept:
        (data / name).write_bytes(b"{}")
        os.utime(data / name, (an_hour_ago, an_hour_ago))
    # One that is not older than the start (a clock set back, say) stays too.
    (data / ".kelo-999.tmp").write_bytes(b"{}")
    os.utime(data / ".kelo-999.tmp", (time.time() + 3600, time.time() + 3600))
    kept.append(".kelo-999.tmp")
    # Only regular files are the program's own: a link is left alone.
    outside = tmp_path / "outside.json"
    outside.write_text("{}")
    (data / ".kelo-77.tmp").symlink_to(outside)
    os.utime(data / ".kelo-77.tmp", (an_hour_ago, an_hour_ago), follow_symlinks=False)
    kept.append(".kelo-77.tmp")

    with Kelo(data_dir=data) as kelo:
        assert kelo.put("/api/workspace", json={"chats": [], "projects": []}).status_code == 200
        left = sorted(str(p.relative_to(data)) for p in data.rglob("*") if p.is_file() or p.is_symlink())
        assert left == sorted([*kept, "workspace.json"])
        assert outside.read_text() == "{}"

        # A second start on a taken port ends before it touches anything.
        (data / ".kelo-42.tmp").write_bytes(b"{}")
        os.utime(data / ".kelo-42.tmp", (an_hour_ago, an_hour_ago))
        second = subprocess.run(
            [str(kelo.binary)], env={**os.environ, "KELO_DATA_DIR": str(data)}, capture_output=True, timeout=10
        )
        assert second.returncode == 0
        assert (data / ".kelo-42.tmp").exists()
