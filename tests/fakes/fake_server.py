"""The machinery every local fake of an outside service shares.

A fake is a small threaded HTTP server on a loopback port with:

- a registry of endpoints: ``@fake.route("GET", "/v1/models/{id}")`` or
  ``fake.add_route(...)``; a handler gets the recorded request and the path
  parameters and returns a ``Reply``;
- scripted replies: ``fake.script("GET", "/v1/models", Reply(status=429))``
  queues replies for one endpoint, used (and consumed) before its handler;
- a log of every request (method, path, query, headers, raw body);
- replies that misbehave on purpose: delays before the head, bodies sent in
  chunked pieces with pauses, a declared length that lies, a connection
  closed part-way.

Tests in the same process use the object directly. When the fake runs as its
own process, the same controls are reached over HTTP under ``/_fake/``:
``GET /_fake/requests``, ``POST /_fake/script`` (``{"method", "path",
"replies": [reply as JSON]}``), ``POST /_fake/reset`` and ``POST
/_fake/state`` (fake-specific settings, see ``configure``).
"""

from __future__ import annotations

import base64
import json
import re
import select
import socket
import threading
import time
from collections import deque
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any
from urllib.parse import parse_qs, unquote, urlsplit

Body = bytes | str | dict | list | None
Piece = bytes | str | tuple[float, bytes | str]


def _bytes(data: bytes | str) -> bytes:
    return data.encode("utf-8") if isinstance(data, str) else data


@dataclass
class Reply:
    """One scripted or computed answer."""

    status: int = 200
    body: Body = None
    headers: dict[str, str] = field(default_factory=dict)
    # Seconds to wait before sending anything.
    delay: float = 0.0
    # When given, the body is sent chunked in these pieces; a (seconds, data)
    # piece waits before it is sent. ``body`` is then ignored.
    pieces: list[Piece] | None = None
    # Close the connection after this many body bytes (an early close).
    close_after: int | None = None
    # A Content-Length to declare instead of the true one.
    content_length: int | None = None

    def body_bytes(self) -> bytes:
        if self.body is None:
            return b""
        if isinstance(self.body, (dict, list)):
            return json.dumps(self.body).encode()
        return _bytes(self.body)

    def content_type(self) -> str:
        if "Content-Type" in self.headers:
            return self.headers["Content-Type"]
        return "application/json" if isinstance(self.body, (dict, list)) else "text/plain; charset=utf-8"

    @staticmethod
    def from_json(spec: dict[str, Any]) -> Reply:
        """A reply described over the control API. The body is "body" (text
        or JSON value) or "body_base64"; pieces are texts or {"data", "delay"}."""
        body: Body = spec.get("body")
        if "body_base64" in spec:
            body = base64.b64decode(spec["body_base64"])
        pieces = None
        if spec.get("pieces") is not None:
            pieces = [
                p if isinstance(p, str) else (float(p.get("delay", 0)), p.get("data", "")) for p in spec["pieces"]
            ]
        return Reply(
            status=int(spec.get("status", 200)),
            body=body,
            headers=dict(spec.get("headers", {})),
            delay=float(spec.get("delay", 0)),
            pieces=pieces,
            close_after=spec.get("close_after"),
            content_length=spec.get("content_length"),
        )


@dataclass
class RecordedRequest:
    method: str
    path: str
    query: str
    headers: list[tuple[str, str]]
    body: bytes

    def header(self, name: str) -> str | None:
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self) -> Any:
        return json.loads(self.body)

    def query_values(self) -> dict[str, list[str]]:
        return parse_qs(self.query)

    def to_json(self) -> dict[str, Any]:
        out: dict[str, Any] = {
            "method": self.method,
            "path": self.path,
            "query": self.query,
            "headers": [list(h) for h in self.headers],
            "body_base64": base64.b64encode(self.body).decode(),
        }
        try:
            out["body"] = self.body.decode("utf-8")
        except UnicodeDecodeError:
            pass
        return out


Handler = Callable[[RecordedRequest, dict[str, str]], Reply]


@dataclass
class _Route:
    method: str
    pattern: str
    regex: re.Pattern[str]
    handler: Handler


def _compile(pattern: str) -> re.Pattern[str]:
    parts = re.split(r"(\{[a-zA-Z_][a-zA-Z0-9_]*\})", pattern)
    rx = "".join(f"(?P<{p[1:-1]}>[^/]+)" if p.startswith("{") else re.escape(p) for p in parts)
    return re.compile(f"^{rx}$")


class FakeServer:
    """A fake service on 127.0.0.1; start() it, or use it as a context manager."""

    name = "fake"

    def __init__(self, host: str = "127.0.0.1", port: int = 0) -> None:
        self.host, self.port = host, port
        self._routes: list[_Route] = []
        self._scripts: dict[tuple[str, str], deque[Reply]] = {}
        self._log: list[RecordedRequest] = []
        self._aborted: list[RecordedRequest] = []
        self._lock = threading.Lock()
        self._aborts_changed = threading.Condition(self._lock)
        self._stopping = threading.Event()
        self._httpd: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None

    # ------------------------------------------------------------ registry
    def add_route(self, method: str, pattern: str, handler: Handler) -> None:
        self._routes.append(_Route(method.upper(), pattern, _compile(pattern), handler))

    def route(self, method: str, pattern: str) -> Callable[[Handler], Handler]:
        def register(handler: Handler) -> Handler:
            self.add_route(method, pattern, handler)
            return handler

        return register

    def script(self, method: str, pattern: str, *replies: Reply) -> None:
        """Queues replies for an endpoint (its route pattern, or an exact path)."""
        with self._lock:
            self._scripts.setdefault((method.upper(), pattern), deque()).extend(replies)

    def requests(self, path: str | None = None, method: str | None = None) -> list[RecordedRequest]:
        with self._lock:
            return [
                r
                for r in self._log
                if (path is None or r.path == path) and (method is None or r.method == method.upper())
            ]

    def aborted(self, path: str | None = None) -> list[RecordedRequest]:
        """Requests whose client went away before their reply was complete."""
        with self._lock:
            return [r for r in self._aborted if path is None or r.path == path]

    def wait_aborted(self, count: int = 1, timeout: float = 5.0, path: str | None = None) -> bool:
        """Waits until at least count requests were aborted by their client."""
        with self._aborts_changed:
            return self._aborts_changed.wait_for(
                lambda: len([r for r in self._aborted if path is None or r.path == path]) >= count, timeout
            )

    def client_aborted(self, req: RecordedRequest) -> None:
        with self._aborts_changed:
            self._aborted.append(req)
            self._aborts_changed.notify_all()

    def reset(self) -> None:
        """Forgets the log, the aborts and the scripts; settings of the fake stay."""
        with self._lock:
            self._log.clear()
            self._aborted.clear()
            self._scripts.clear()

    def configure(self, state: dict[str, Any]) -> None:
        """Fake-specific settings sent to POST /_fake/state."""
        raise ValueError(f"{self.name} has no settings")

    # ------------------------------------------------------------- process
    @property
    def base_url(self) -> str:
        return f"http://{self.host}:{self.port}"

    def start(self) -> FakeServer:
        fake = self

        class _Handler(_RequestHandler):
            server_fake = fake

        self._httpd = ThreadingHTTPServer((self.host, self.port), _Handler)
        self._httpd.daemon_threads = True
        self._httpd.socket = self.wrap_socket(self._httpd.socket)
        self.port = self._httpd.server_address[1]
        self._thread = threading.Thread(target=self._httpd.serve_forever, name=f"{self.name}-server", daemon=True)
        self._thread.start()
        return self

    def wrap_socket(self, sock: socket.socket) -> socket.socket:
        """The listening socket as served; a TLS fake wraps it here."""
        return sock

    def stop(self) -> None:
        self._stopping.set()
        if self._httpd is not None:
            self._httpd.shutdown()
            self._httpd.server_close()
            self._httpd = None

    def serve_forever(self) -> None:
        """Serves until interrupted (for a fake run as its own process)."""
        if self._httpd is None:
            self.start()
        assert self._thread is not None
        try:
            while self._thread.is_alive():
                self._thread.join(0.5)
        except KeyboardInterrupt:
            pass
        finally:
            self.stop()

    def __enter__(self) -> FakeServer:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def sleep(self, seconds: float) -> bool:
        """Waits; False when the fake is stopping."""
        return not self._stopping.wait(seconds)

    # ------------------------------------------------------------ dispatch
    def _dispatch(self, req: RecordedRequest) -> Reply:
        with self._lock:
            self._log.append(req)
            for route in self._routes:
                m = route.regex.match(req.path)
                if route.method != req.method or not m:
                    continue
                for key in ((req.method, route.pattern), (req.method, req.path)):
                    queue = self._scripts.get(key)
                    if queue:
                        return queue.popleft()
                params = {k: unquote(v) for k, v in m.groupdict().items()}
                handler = route.handler
                break
            else:
                queue = self._scripts.get((req.method, req.path))
                if queue:
                    return queue.popleft()
                return self.not_found(req)
        return handler(req, params)

    def not_found(self, req: RecordedRequest) -> Reply:
        return Reply(status=404, body={"error": f"no such endpoint: {req.method} {req.path}"})

    def _control(self, req: RecordedRequest) -> Reply:
        action = req.path[len("/_fake/") :]
        try:
            if req.method == "GET" and action == "requests":
                return Reply(body={"requests": [r.to_json() for r in self.requests()]})
            if req.method == "POST" and action == "reset":
                self.reset()
                return Reply(body={"ok": True})
            if req.method == "POST" and action == "script":
                spec = req.json()
                self.script(spec["method"], spec["path"], *(Reply.from_json(r) for r in spec["replies"]))
                return Reply(body={"ok": True})
            if req.method == "POST" and action == "state":
                self.configure(req.json())
                return Reply(body={"ok": True})
        except (ValueError, KeyError, TypeError) as e:
            return Reply(status=400, body={"error": str(e)})
        return Reply(status=404, body={"error": "unknown control"})


class _RequestHandler(BaseHTTPRequestHandler):
    server_fake: FakeServer
    protocol_version = "HTTP/1.1"

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 - the base class's name
        pass

    def _read_body(self) -> bytes:
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                out += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _handle(self) -> None:
        self.close_connection = True
        parts = urlsplit(self.path)
        req = RecordedRequest(self.command, parts.path, parts.query, list(self.headers.items()), self._read_body())
        fake = self.server_fake
        reply = fake._control(req) if parts.path.startswith("/_fake/") else fake._dispatch(req)
        try:
            self._send(reply)
        except (BrokenPipeError, ConnectionResetError):
            fake.client_aborted(req)

    def _send(self, reply: Reply) -> None:
        fake = self.server_fake
        if reply.delay and not fake.sleep(reply.delay):
            return
        self.send_response(reply.status)
        for k, v in reply.headers.items():
            if k.lower() not in ("content-length", "transfer-encoding", "connection"):
                self.send_header(k, v)
        if "Content-Type" not in reply.headers:
            self.send_header("Content-Type", reply.content_type())
        self.send_header("Connection", "close")
        if reply.pieces is not None:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.flush()
            sent = 0
            for piece in reply.pieces:
                wait, data = piece if isinstance(piece, tuple) else (0.0, piece)
                if wait and not self._pause(wait):
                    return
                data = _bytes(data)
                if reply.close_after is not None and sent + len(data) > reply.close_after:
                    data = data[: reply.close_after - sent]
                    self.wfile.write(b"%x\r\n%s" % (len(data), data))
                    self._abort()
                    return
                if data:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                    self.wfile.flush()
                sent += len(data)
            self.wfile.write(b"0\r\n\r\n")
            return
        body = reply.body_bytes()
        self.send_header("Content-Length", str(reply.content_length if reply.content_length is not None else len(body)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if reply.close_after is not None:
            self.wfile.write(body[: reply.close_after])
            self._abort()
            return
        self.wfile.write(body)

    def _pause(self, seconds: float) -> bool:
        """Waits between pieces; False when the fake is stopping. A client
        that closes its connection meanwhile ends the reply at once."""
        fake = self.server_fake
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            if fake._stopping.is_set():
                return False
            readable, _, _ = select.select([self.connection], [], [], min(left, 0.05))
            if readable:
                try:
                    gone = self.connection.recv(1, socket.MSG_PEEK) == b""
                except OSError:
                    gone = True
                if gone:
                    raise ConnectionResetError("the client closed the connection")
                # Data from the client during a reply: nothing to do but wait.
                time.sleep(min(left, 0.05))
        return True

    def _abort(self) -> None:
        self.wfile.flush()
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _handle


def sse(events: Iterable[dict[str, Any] | str], delay: float = 0.0) -> list[Piece]:
    """Server-sent events as reply pieces: each JSON event becomes
    "event: <type>" and "data: <json>"; a text is sent as a data line as it
    stands (such as "[DONE]")."""
    pieces: list[Piece] = []
    for ev in events:
        if isinstance(ev, str):
            text = f"data: {ev}\n\n"
        else:
            head = f"event: {ev['type']}\n" if "type" in ev else ""
            text = f"{head}data: {json.dumps(ev)}\n\n"
        pieces.append((delay, text) if delay else text)
    return pieces
