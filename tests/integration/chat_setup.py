"""Shared pieces of the chat tests: a KELO pointed at the OpenAI fake with a
key, and a small streaming client that reads the newline-delimited events of
POST /api/chat/stream as they arrive (or leaves part-way)."""

from __future__ import annotations

import json
import socket
import time
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from kelo_harness import Kelo
from openai_fake import OpenAIFake

KEY = "sk-test" + "k" * 40


def start_kelo(tmp: Path, fake: OpenAIFake, **prefs: Any) -> Kelo:
    k = Kelo(data_dir=tmp / "data", env={"KELO_OPENAI_BASE_URL": fake.api_base, "OPENAI_API_KEY": KEY})
    k.start()
    if prefs:
        r = k.put("/api/preferences", json={"model": "gpt-5-mini", **prefs})
        assert r.status_code == 200, r.text
    return k


def turn(text: str = "Hello", **extra: Any) -> dict[str, Any]:
    return {"messages": [{"role": "user", "content": text}], **extra}


@dataclass
class Event:
    at: float  # seconds since the request was sent
    data: dict[str, Any]

    @property
    def type(self) -> str:
        return str(self.data.get("type"))


@dataclass
class StreamReply:
    status: int
    headers: dict[str, str]
    events: list[Event] = field(default_factory=list)
    body: bytes = b""

    def types(self) -> list[str]:
        return [e.type for e in self.events]

    def texts(self, kind: str) -> list[str]:
        return [e.data.get("text", "") for e in self.events if e.type == kind]


class StreamClient:
    """One POST /api/chat/stream over a plain socket, read incrementally."""

    def __init__(self, kelo: Kelo, body: dict[str, Any]) -> None:
        self.sock = socket.create_connection(("127.0.0.1", kelo.port), timeout=120)
        raw = json.dumps(body).encode()
        head = (
            f"POST /api/chat/stream HTTP/1.1\r\nHost: 127.0.0.1:{kelo.port}\r\n"
            f"X-KELO-SESSION: {kelo.token}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(raw)}\r\nConnection: close\r\n\r\n"
        ).encode()
        self.started = time.monotonic()
        self.sock.sendall(head + raw)
        self._buf = b""
        self.reply: StreamReply | None = None

    def _fill(self) -> bool:
        data = self.sock.recv(65536)
        self._buf += data
        return bool(data)

    def _line(self) -> bytes | None:
        while b"\r\n" not in self._buf:
            if not self._fill():
                return None
        line, self._buf = self._buf.split(b"\r\n", 1)
        return line

    def head(self) -> StreamReply:
        """Waits for the status and headers."""
        if self.reply is None:
            status_line = self._line()
            if status_line is None:
                self.reply = StreamReply(0, {})
                return self.reply
            headers: dict[str, str] = {}
            while line := self._line():
                k, _, v = line.decode().partition(":")
                headers[k.strip().lower()] = v.strip()
            self.reply = StreamReply(int(status_line.split()[1]), headers)
        return self.reply

    def _body_pieces(self) -> Iterator[bytes]:
        reply = self.head()
        if reply.headers.get("transfer-encoding", "").lower() == "chunked":
            while (size_line := self._line()) is not None:
                size = int(size_line.split(b";")[0], 16)
                if size == 0:
                    return
                while len(self._buf) < size + 2:
                    if not self._fill():
                        return
                piece, self._buf = self._buf[:size], self._buf[size + 2 :]
                yield piece
        else:
            length = int(reply.headers.get("content-length", "0"))
            while len(self._buf) < length and self._fill():
                pass
            yield self._buf[:length]

    def events(self) -> Iterator[Event]:
        """Yields each event as its line completes."""
        reply = self.head()
        pending = b""
        for piece in self._body_pieces():
            reply.body += piece
            pending += piece
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                event = Event(time.monotonic() - self.started, json.loads(line))
                reply.events.append(event)
                yield event

    def read_all(self) -> StreamReply:
        for _ in self.events():
            pass
        self.close()
        assert self.reply is not None
        return self.reply

    def close(self) -> None:
        self.sock.close()


def stream(kelo: Kelo, body: dict[str, Any]) -> StreamReply:
    return StreamClient(kelo, body).read_all()
