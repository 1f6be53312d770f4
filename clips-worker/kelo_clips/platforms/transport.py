"""Requests to the platforms, made and read one way.

Every request has a timeout (35 seconds unless stated), never follows a
redirect (a redirect would resend an upload or carry a token elsewhere), and
is never retried. A transport failure becomes the caller's fixed sentence.
Answers are decoded as JSON objects; an undecodable body counts as empty.
"""

from __future__ import annotations

import json
import re
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from typing import Any, BinaryIO
from urllib.parse import urlsplit

import requests
from requests.structures import CaseInsensitiveDict

from kelo_clips.core import endpoints
from kelo_clips.platforms.errors import PlatformRefusal, PlatformUnreachable

TIMEOUT = 35.0
MAX_ANSWER_BYTES = 4 << 20
REFUSAL_LIMIT = 280


@dataclass
class Answer:
    status: int
    body: dict[str, Any]
    headers: Mapping[str, str] = field(default_factory=dict)
    text: str = ""

    @property
    def ok(self) -> bool:
        return 200 <= self.status < 300


def _decode(text: str) -> dict[str, Any]:
    try:
        value = json.loads(text)
    except ValueError:
        return {}
    return value if isinstance(value, dict) else {}


def call(
    method: str,
    url: str,
    *,
    unreachable: str,
    timeout: float = TIMEOUT,
    **kwargs: Any,
) -> Answer:
    """One exchange; PlatformUnreachable(unreachable) when it does not complete."""
    try:
        with requests.request(method, url, timeout=timeout, allow_redirects=False, stream=True, **kwargs) as reply:
            raw = reply.raw.read(MAX_ANSWER_BYTES, decode_content=True) or b""
            text = raw.decode(reply.encoding or "utf-8", errors="replace")
            return Answer(reply.status_code, _decode(text), CaseInsensitiveDict(reply.headers), text)
    except (requests.RequestException, OSError, ValueError):
        # Never the exception's text: it can hold the request address.
        raise PlatformUnreachable(unreachable) from None


def _clean(text: Any) -> str:
    return re.sub(r"\s+", " ", str(text)).strip()


def error_text(body: Mapping[str, Any]) -> str:
    """The error's message, or its code, as the platform gave it."""
    error = body.get("error")
    if isinstance(error, Mapping):
        for key in ("message", "code"):
            if error.get(key) not in (None, ""):
                return _clean(error[key])
        return ""
    if isinstance(error, str) and error:
        return _clean(body.get("error_description") or body.get("error_message") or error)
    for key in ("error_message", "message"):
        if isinstance(body.get(key), str) and body[key]:
            return _clean(body[key])
    return ""


def error_codes(body: Mapping[str, Any]) -> tuple[int | str | None, int | None]:
    """The error's code and subcode, where the platform gave them."""
    error = body.get("error")
    source = error if isinstance(error, Mapping) else body
    code = source.get("code")
    if code is None and isinstance(error, str) and error:
        code = error  # OAuth answers name their error, such as "invalid_grant"
    subcode = source.get("error_subcode")
    return code, subcode if isinstance(subcode, int) and not isinstance(subcode, bool) else None


def expect_success(answer: Answer) -> dict[str, Any]:
    """The answer's object, or the platform's refusal as a sentence."""
    code, subcode = error_codes(answer.body)
    if not answer.ok:
        message = f"Provider returned HTTP {answer.status}: {error_text(answer.body) or 'provider error'}"
        raise PlatformRefusal(message[:REFUSAL_LIMIT], status=answer.status, code=code, subcode=subcode)
    error = answer.body.get("error")
    if (isinstance(error, Mapping) and error.get("code") not in (None, "ok")) or (isinstance(error, str) and error):
        message = f"Provider: {error_text(answer.body)}"
        raise PlatformRefusal(message[:REFUSAL_LIMIT], status=answer.status, code=code, subcode=subcode)
    return answer.body


def on_host(url: str, base_name: str) -> bool:
    """Whether url is an https address on the host (and port) of a configured base,
    without user information."""
    try:
        parts = urlsplit(url)
        port = parts.port
        trusted = urlsplit(endpoints.base(base_name))
        trusted_port = trusted.port
    except (ValueError, endpoints.EndpointError):
        return False
    return (
        parts.scheme == "https"
        and parts.username is None
        and parts.password is None
        and bool(parts.hostname)
        and parts.hostname == trusted.hostname
        and (port or 443) == (trusted_port or 443)
    )


def digits(value: Any) -> bool:
    return isinstance(value, str) and value.isascii() and value.isdigit()


def whole_number(value: Any) -> int | None:
    """A platform's count or code, sent as a JSON integer or a string of digits."""
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        return value
    return int(value) if digits(value) else None


Progress = Callable[[int, int], None]


class FileRange:
    """Bytes start..start+length of an open file as a request body, read while
    it is sent; `progress(sent, total)` hears of every piece (total being the
    whole file's size, sent counted from the file's start)."""

    def __init__(self, file: BinaryIO, start: int, length: int, total: int, progress: Progress | None) -> None:
        self._file = file
        self._start = start
        self._left = length
        self._length = length
        self._total = total
        self._progress = progress
        file.seek(start)

    def __len__(self) -> int:
        return self._length

    def tell(self) -> int:
        return self._length - self._left

    def seek(self, offset: int, whence: int = 0) -> int:
        """Moves within the range (a client library may rewind a body it signs)."""
        position = offset if whence == 0 else self.tell() + offset if whence == 1 else self._length + offset
        position = max(0, min(position, self._length))
        self._file.seek(self._start + position)
        self._left = self._length - position
        return position

    def read(self, size: int = -1) -> bytes:
        if self._left <= 0:
            return b""
        wanted = self._left if size is None or size < 0 else min(size, self._left)
        data = self._file.read(wanted)
        self._left -= len(data)
        if not data:
            self._left = 0
        if self._progress is not None:
            self._progress(self._start + self._length - self._left, self._total)
        return data
