"""Receiving a multipart form whose file goes straight to disk.

The request body is parsed as it arrives: the file part is written in pieces
of about 1 MiB (the event loop never waits on the disk), the size limit is
enforced while reading, and other fields are kept as short texts. Nothing is
buffered whole in memory. A request that declares more than the limit (and
room for the form around the file) is refused before any byte is read.

The file is written under its target's name plus `.part` and takes the
target's name only once it has arrived whole, so a file under the target's
name is always complete. On any failure the partial file is removed; a
partial file that outlives its process (a crash) keeps the `.part` name.
"""

from __future__ import annotations

import codecs
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import BinaryIO

from anyio import to_thread
from fastapi import Request
from fastapi.exceptions import RequestValidationError
from python_multipart.exceptions import FormParserError
from python_multipart.multipart import MultipartParser, parse_options_header

from kelo_clips.core.errors import InvalidRequest, TooLarge

PIECE_BYTES = 1024 * 1024
FIELD_LIMIT = 4096
# Room for the form's boundaries, part headers and short fields beside the file.
FORM_ALLOWANCE = 64 * 1024
PARTIAL_SUFFIX = ".part"
PARSE_ERROR = "There was an error parsing the body"


@dataclass
class ReceivedForm:
    path: Path | None = None
    filename: str = ""
    size: int = 0
    fields: dict[str, str] = field(default_factory=dict)


def partial_path(target: Path) -> Path:
    """Where a file bound for `target` is written while it arrives."""
    return target.with_name(target.name + PARTIAL_SUFFIX)


def declared_length(request: Request) -> int | None:
    try:
        return int(request.headers.get("content-length", ""))
    except ValueError:
        return None


def missing_field(name: str) -> RequestValidationError:
    return RequestValidationError([{"type": "missing", "loc": ("body", name), "msg": "Field required", "input": None}])


@dataclass
class _Part:
    name: str = ""
    filename: str | None = None
    data: bytearray = field(default_factory=bytearray)
    is_target: bool = False


class _FormReader:
    def __init__(self, file_field: str, charset: str) -> None:
        self.file_field = file_field
        self.charset = charset
        self.part = _Part()
        self.header_name = b""
        self.header_value = b""
        self.disposition = b""
        self.target_started = False
        self.pending: list[tuple[str, object]] = []  # events for the async side
        self.fields: dict[str, str] = {}

    def _decode(self, raw: bytes) -> str:
        return raw.decode(self.charset, errors="replace")

    def on_part_begin(self) -> None:
        self.part = _Part()
        self.disposition = b""

    def on_header_field(self, data: bytes, start: int, end: int) -> None:
        self.header_name += data[start:end]

    def on_header_value(self, data: bytes, start: int, end: int) -> None:
        self.header_value += data[start:end]

    def on_header_end(self) -> None:
        if self.header_name.strip().lower() == b"content-disposition":
            self.disposition = self.header_value
        self.header_name = b""
        self.header_value = b""

    def on_headers_finished(self) -> None:
        _, options = parse_options_header(self.disposition)
        if b"name" not in options:
            raise InvalidRequest(PARSE_ERROR)
        self.part.name = self._decode(options[b"name"])
        if b"filename" in options:
            self.part.filename = self._decode(options[b"filename"])
        if self.part.name == self.file_field and self.part.filename is not None and not self.target_started:
            self.target_started = True
            self.part.is_target = True
            self.pending.append(("file", self.part.filename))

    def on_part_data(self, data: bytes, start: int, end: int) -> None:
        if self.part.is_target:
            self.pending.append(("data", data[start:end]))
        elif self.part.filename is None and len(self.part.data) <= FIELD_LIMIT:
            self.part.data += data[start : min(end, start + FIELD_LIMIT + 1 - len(self.part.data))]

    def on_part_end(self) -> None:
        if self.part.filename is None and self.part.name not in self.fields:
            self.fields[self.part.name] = self._decode(bytes(self.part.data))


async def receive_form(
    request: Request,
    *,
    file_field: str,
    open_target: Callable[[str], Path],
    limit: int,
    too_large: str,
) -> ReceivedForm:
    """Read the form; `open_target(filename)` names where the file goes (or refuses)."""
    declared = declared_length(request)
    if declared is not None and declared > limit + FORM_ALLOWANCE:
        raise TooLarge(too_large)
    content_type, params = parse_options_header(request.headers.get("content-type", ""))
    boundary = params.get(b"boundary")
    if content_type != b"multipart/form-data" or not boundary:
        raise missing_field(file_field)
    charset = params.get(b"charset", b"utf-8").decode("latin-1")
    try:
        codecs.lookup(charset)
    except LookupError:
        charset = "latin-1"

    reader = _FormReader(file_field, charset)
    parser = MultipartParser(
        boundary,
        {
            "on_part_begin": reader.on_part_begin,
            "on_part_data": reader.on_part_data,
            "on_part_end": reader.on_part_end,
            "on_header_field": reader.on_header_field,
            "on_header_value": reader.on_header_value,
            "on_header_end": reader.on_header_end,
            "on_headers_finished": reader.on_headers_finished,
        },
    )
    form = ReceivedForm()
    partial: Path | None = None
    handle: BinaryIO | None = None
    piece = bytearray()
    try:
        async for chunk in request.stream():
            try:
                parser.write(chunk)
            except FormParserError:
                raise InvalidRequest(PARSE_ERROR) from None
            for kind, value in reader.pending:
                if kind == "file":
                    assert isinstance(value, str)
                    form.filename = value
                    target = open_target(value)
                    partial = partial_path(target)
                    handle = await to_thread.run_sync(partial.open, "xb")
                    form.path = target
                else:
                    assert isinstance(value, bytes)
                    form.size += len(value)
                    if form.size > limit:
                        raise TooLarge(too_large)
                    piece += value
                    if len(piece) >= PIECE_BYTES:
                        assert handle is not None
                        await to_thread.run_sync(handle.write, piece)
                        piece = bytearray()
            reader.pending.clear()
        try:
            parser.finalize()
        except FormParserError:
            raise InvalidRequest(PARSE_ERROR) from None
        if handle is not None:
            if piece:
                await to_thread.run_sync(handle.write, piece)
            await to_thread.run_sync(handle.close)
            handle = None
        if partial is not None and form.path is not None:
            await to_thread.run_sync(partial.rename, form.path)
            partial = None
    except BaseException:
        if handle is not None:
            handle.close()
        if partial is not None:
            partial.unlink(missing_ok=True)
        raise
    form.fields = reader.fields
    return form
