"""The local service: the request guard, routing, the page, status and shutdown."""

from __future__ import annotations

import hashlib
import os
import re
import socket
import subprocess
import time
from pathlib import Path

import pytest
import requests

from kelo_harness import Kelo

SECURITY_HEADERS = {
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
    "Permissions-Policy": "microphone=(self), camera=(), geolocation=()",
}
ORIGIN = "http://127.0.0.1:48791"


@pytest.mark.parametrize(
    "method, path, host, origin, session, status, text",
    [
        ("GET", "/api/status", "localhost:48791", None, False, 200, None),
        ("GET", "/api/status", "127.0.0.1", None, False, 200, None),
        ("GET", "/api/status", "LOCALHOST:48791", None, False, 403, "Local application only"),
        ("GET", "/api/status", "[::1]:48791", None, False, 403, "Local application only"),
        ("GET", "/api/status", "example.com", None, False, 403, "Local application only"),
        ("GET", "/api/status", "127.0.0.1:48791", "http://127.0.0.1:48792", False, 403, "Origin rejected"),
        ("GET", "/api/status", "127.0.0.1:48791", "http://localhost:48791", False, 403, "Origin rejected"),
        ("GET", "/api/status", "127.0.0.1:48791", ORIGIN, False, 200, None),
        ("GET", "/api/workspace", "127.0.0.1:48791", ORIGIN, False, None, None),
        ("PUT", "/api/preferences", "127.0.0.1:48791", None, False, 403, "Session rejected"),
        ("PUT", "/api/preferences", "127.0.0.1:48791", ORIGIN, "wrong", 403, "Session rejected"),
        ("PUT", "/api/preferences", "127.0.0.1:48791", "http://evil.example", True, 403, "Origin rejected"),
        ("DELETE", "/api/settings/key", "127.0.0.1:48791", None, False, 403, "Session rejected"),
        ("POST", "/api/quit", "evil.example", None, True, 403, "Local application only"),
        ("POST", "/api/status", "127.0.0.1:48791", ORIGIN, True, 405, "Method Not Allowed"),
        ("PUT", "/nowhere", "127.0.0.1:48791", None, True, 405, "Method Not Allowed"),
        ("GET", "/nowhere", "127.0.0.1:48791", None, False, 404, "404 page not found"),
        ("GET", "/index.html", "127.0.0.1:48791", None, False, 404, "404 page not found"),
        ("GET", "/missing.js", "127.0.0.1:48791", None, False, 404, "404 page not found"),
    ],
)
def test_request_guard(kelo: Kelo, method, path, host, origin, session, status, text) -> None:
    headers = {"Host": host}
    if origin:
        headers["Origin"] = origin
    if session is True:
        headers["X-KELO-SESSION"] = kelo.token
    elif session:
        headers["X-KELO-SESSION"] = session
    r = requests.request(
        method, kelo.base + path, headers=headers, data=b'{"model":"gpt-5"}' if method != "GET" else None
    )
    if status is not None:
        assert r.status_code == status, r.text
    else:
        assert r.status_code != 403
    if text is not None:
        assert r.text == text + "\n"
        assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
    if r.status_code == 403 and text == "Local application only":
        for name in [*SECURITY_HEADERS, "Content-Security-Policy"]:
            assert name not in r.headers
    else:
        for name, value in SECURITY_HEADERS.items():
            assert r.headers[name] == value
        assert "frame-src http://127.0.0.1:8765" in r.headers["Content-Security-Policy"]
    if r.status_code == 405:
        assert r.headers["Allow"] == "GET, HEAD"


def test_session_header_name_is_case_insensitive(kelo: Kelo) -> None:
    r = requests.put(kelo.base + "/api/preferences", headers={"x-kelo-session": kelo.token}, json={"model": "gpt-5"})
    assert r.status_code == 200


def test_session_is_refused_before_the_body_is_read(kelo: Kelo) -> None:
    """No "100 Continue" and no body read for a request without the session."""
    with socket.create_connection(("127.0.0.1", 48791)) as s:
        s.sendall(
            b"PUT /api/workspace HTTP/1.1\r\nHost: 127.0.0.1:48791\r\nContent-Length: 1000000\r\n"
            b"Expect: 100-continue\r\n\r\n"
        )
        s.settimeout(5)
        reply = s.recv(65536)
    assert reply.startswith(b"HTTP/1.1 403")
    assert b"100 Continue" not in reply
    assert reply.endswith(b"Session rejected\n")


def test_page_carries_this_runs_token_and_static_files(kelo: Kelo) -> None:
    r = kelo.get("/")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "text/html; charset=utf-8"
    assert "__KELO_SESSION__" not in r.text
    tokens = re.findall(r'<meta name="kelo-session" content="([^"]*)">', r.text)
    assert tokens and re.fullmatch(r"[0-9a-f]{64}", tokens[0])
    head = requests.head(kelo.base + "/")
    assert head.status_code == 200 and head.text == ""
    assert int(head.headers["Content-Length"]) == len(r.content)
    icon = kelo.get("/icon.svg")
    assert icon.status_code == 200 and icon.headers["Content-Type"] == "image/svg+xml"
    # Each run makes a new token.
    with Kelo(port=48792) as other:
        assert other.token != kelo.token


def test_status(kelo: Kelo) -> None:
    body = kelo.get("/api/status").json()
    assert list(body) == ["version", "local", "openai", "verified", "model", "worker", "desktop"]
    assert body["version"] == "1.5.20" and body["local"] is True
    assert body["openai"] is False and body["verified"] is False and body["model"] == "gpt-5-mini"
    assert body["desktop"] == {"engine": "WebKitGTK", "nativeWindow": False, "visible": False}
    r = kelo.post("/api/window", json={"action": "maximize"})
    assert r.status_code == 400 and r.json() == {"error": "Window action unavailable"}


def test_key_from_the_environment(tmp_path: Path) -> None:
    with Kelo(data_dir=tmp_path, env={"OPENAI_API_KEY": "sk-test-from-env"}) as k:
        assert k.get("/api/status").json()["openai"] is True
        assert "sk-test-from-env" not in k.stderr()


NINE_MIB = 9 * 1024 * 1024


@pytest.mark.parametrize(
    "body",
    [
        b"",
        b'{"model": "gpt-5"',
        b"[1, 2]",
        b'{"model": 5}',
        b'{"speakReplies": "yes"}',
        b'{"webSearch": 1}',
        b'{"model": "gpt-5"} {"model": "o3"}',
        b"\xff\xfe",
        b'{"model": "' + b"a" * NINE_MIB + b'"}',
    ],
    ids=[
        "empty",
        "truncated",
        "array",
        "wrong-model-type",
        "wrong-bool-type",
        "wrong-optional-type",
        "two-values",
        "not-utf8",
        "nine-mib",
    ],
)
def test_malformed_bodies_are_invalid_request_data(kelo: Kelo, body: bytes) -> None:
    r = kelo.put("/api/preferences", data=body)
    assert r.status_code == 400
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    assert r.text == '{"error":"Invalid request data"}\n'
    assert not kelo.data_file("preferences.json").exists()
    assert kelo.get("/api/status").json()["local"] is True


def test_over_limit_body_sent_slowly_is_refused_without_harm(kelo: Kelo) -> None:
    """A chunked body that passes the 8 MiB limit while it trickles in."""
    with socket.create_connection(("127.0.0.1", 48791)) as s:
        s.sendall(
            f"PUT /api/preferences HTTP/1.1\r\nHost: 127.0.0.1:48791\r\nX-KELO-SESSION: {kelo.token}\r\n"
            "Transfer-Encoding: chunked\r\n\r\n".encode()
        )
        piece = b"a" * (1024 * 1024)
        s.settimeout(10)
        reply = b""
        try:
            for _ in range(10):
                s.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
                time.sleep(0.05)
        except (BrokenPipeError, ConnectionResetError):
            pass
        try:
            while not reply.endswith(b"\n}\n") and b"Invalid request data" not in reply:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
        except (TimeoutError, ConnectionResetError):
            pass
    assert b"400 Bad Request" in reply and b"Invalid request data" in reply
    assert kelo.get("/api/status").status_code == 200


def test_huge_headers_are_refused(kelo: Kelo) -> None:
    r = requests.get(kelo.base + "/api/status", headers={"X-Big": "a" * (2 * 1024 * 1024)})
    assert r.status_code == 431
    assert kelo.get("/api/status").status_code == 200


def test_quit_answers_then_ends_with_code_zero(tmp_path: Path) -> None:
    k = Kelo(data_dir=tmp_path).start()
    r = k.post("/api/quit", data=b"ignored")
    assert r.status_code == 200 and r.json() == {"ok": True}
    assert k.proc is not None
    assert k.proc.wait(timeout=5) == 0
    assert list(tmp_path.iterdir()) == []


def tree_digest(root: Path) -> dict[str, str]:
    return {
        str(p.relative_to(root)): hashlib.sha256(p.read_bytes()).hexdigest()
        for p in sorted(root.rglob("*"))
        if p.is_file()
    }


def test_second_start_ends_at_once_and_changes_no_file(kelo: Kelo) -> None:
    assert kelo.put("/api/preferences", json={"model": "o3"}).status_code == 200
    before = tree_digest(kelo.data_dir)
    second = subprocess.run(
        [str(kelo.binary)], env={**os.environ, "KELO_DATA_DIR": str(kelo.data_dir)}, capture_output=True, timeout=10
    )
    assert second.returncode == 0
    assert second.stderr.decode().count("\n") == 1 and "already running" in second.stderr.decode()
    assert tree_digest(kelo.data_dir) == before
    assert kelo.get("/api/status").status_code == 200


@pytest.mark.parametrize("port", ["", "not-a-port"])
def test_port_setting(tmp_path: Path, port: str) -> None:
    env = {**os.environ, "KELO_DATA_DIR": str(tmp_path), "KELO_HEADLESS": "1", "KELO_PORT": port}
    proc = subprocess.Popen([str(Kelo(data_dir=tmp_path).binary)], env=env, stderr=subprocess.PIPE)
    try:
        if port == "":
            k = Kelo(data_dir=tmp_path)
            k.proc = proc
            k.wait_ready()
            assert k.get("/api/status").json()["local"] is True
            proc.terminate()
        assert proc.wait(timeout=10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()


def test_port_zero_without_a_window_serves_headless_and_says_where(tmp_path: Path) -> None:
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "KELO_HEADLESS")}
    env.update({"KELO_DATA_DIR": str(tmp_path), "KELO_PORT": "0", "KELO_HEADLESS": "yes"})
    proc = subprocess.Popen([str(Kelo(data_dir=tmp_path).binary)], env=env, stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stderr.readline()
        match = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        assert match, line
        assert int(match.group(1)) != 48791
        k = Kelo(data_dir=tmp_path, port=int(match.group(1)))
        k.proc = proc
        k.wait_ready()
        assert k.post("/api/quit").json() == {"ok": True}
        assert proc.wait(timeout=10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()


def test_sigterm_ends_in_order(kelo: Kelo) -> None:
    assert kelo.proc is not None
    kelo.proc.terminate()
    assert kelo.proc.wait(timeout=10) == 0
