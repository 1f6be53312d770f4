"""The request guard in front of every route.

A request whose body is framed both by a length and by a transfer coding is
refused and its connection closed: a server and a proxy in front of it could
read two different requests from it. State-changing requests must come from the worker's own page (or carry no
Origin at all, as the desktop program's do) and carry the per-process token
from that page in `x-kelo-csrf`. Every request must name a loopback host,
which keeps pages of other sites from reaching the worker through DNS
rebinding. Answers that get past the token check carry headers that forbid
sniffing, referrers, caching and framing by anything but the worker and the
desktop program.
"""

from __future__ import annotations

import hmac
import os

from fastapi.routing import APIRoute, APIRouter
from starlette.types import ASGIApp, Message, Receive, Scope, Send

from kelo_clips.core.identity import DESKTOP_PORT, PORT

STATE_CHANGING = {"POST", "PUT", "DELETE", "PATCH"}
LOOPBACK_HOSTS = {"127.0.0.1", "localhost"}
OWN_ORIGINS = {f"http://{host}:{PORT}".encode() for host in ("127.0.0.1", "localhost")}
DESKTOP_DEFAULT_PORT = DESKTOP_PORT


def desktop_port() -> int:
    """The desktop program's port: its KELO_PORT, which the worker it starts
    inherits, else the desktop's default."""
    value = os.environ.get("KELO_PORT", "").strip()
    return int(value) if value.isdigit() and 0 < int(value) < 65536 else DESKTOP_DEFAULT_PORT


def security_headers(port: int) -> list[tuple[bytes, bytes]]:
    """Headers of every answer; only the worker and the desktop's page may frame it."""
    ancestors = f"frame-ancestors 'self' http://127.0.0.1:{port} http://localhost:{port}"
    return [
        (b"x-content-type-options", b"nosniff"),
        (b"referrer-policy", b"no-referrer"),
        (b"cache-control", b"no-store"),
        (b"content-security-policy", ancestors.encode()),
    ]


_GUARDED = {name for name, _ in security_headers(DESKTOP_DEFAULT_PORT)}
AMBIGUOUS_FRAMING = "Invalid HTTP request received."


def host_name(host_header: str) -> str:
    """The host part of a Host header, without its port."""
    if host_header.startswith("["):
        return host_header[: host_header.find("]") + 1].lower()
    return host_header.rsplit(":", 1)[0].lower() if ":" in host_header else host_header.lower()


async def _plain(send: Send, status: int, text: str, extra: list[tuple[bytes, bytes]]) -> None:
    body = text.encode()
    await send(
        {
            "type": "http.response.start",
            "status": status,
            "headers": [
                (b"content-type", b"text/plain; charset=utf-8"),
                (b"content-length", str(len(body)).encode()),
                *extra,
            ],
        }
    )
    await send({"type": "http.response.body", "body": body})


class RequestGuard:
    def __init__(self, app: ASGIApp, token: str) -> None:
        self.app = app
        self.token = token.encode()
        self.headers = security_headers(desktop_port())

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        headers: dict[bytes, bytes] = {}
        for name, value in scope["headers"]:
            headers.setdefault(name.lower(), value)
        if b"content-length" in headers and b"transfer-encoding" in headers:
            await _plain(send, 400, AMBIGUOUS_FRAMING, [(b"connection", b"close")])
            return
        if scope["method"] in STATE_CHANGING:
            origin = headers.get(b"origin")
            if origin is not None and origin not in OWN_ORIGINS:
                await _plain(send, 403, "Foreign origin blocked", [])
                return
            token = headers.get(b"x-kelo-csrf", b"")
            if not token or not hmac.compare_digest(token, self.token):
                await _plain(send, 403, "Missing local session authorization", [])
                return
        host = headers.get(b"host", b"").decode("latin-1")
        if host_name(host) not in LOOPBACK_HOSTS:
            await _plain(send, 400, "Invalid host header", self.headers)
            return

        async def send_with_headers(message: Message) -> None:
            if message["type"] == "http.response.start":
                kept = [(k, v) for k, v in message.get("headers", []) if k.lower() not in _GUARDED]
                message = {**message, "headers": [*kept, *self.headers]}
            await send(message)

        await self.app(scope, receive, send_with_headers)


def answer_head_like_get(router: APIRouter) -> APIRouter:
    """Lets every GET route of a router answer HEAD as well (headers only).

    Applied before the router is included: inclusion copies each route's methods.
    """
    for route in router.routes:
        if isinstance(route, APIRoute) and "GET" in route.methods:
            route.methods.add("HEAD")
    return router
