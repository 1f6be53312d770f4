"""Reading a request's JSON body under a size limit."""

from __future__ import annotations

import json
from typing import Any

from starlette.requests import Request

from kelo_clips.core import errors


async def read_json(request: Request, limit: int, too_large: str, invalid: str, *, empty_is_none: bool = False) -> Any:
    """The request's JSON body, refused past `limit` bytes without reading on.
    A body that is not JSON is refused with `invalid`; so is an empty one,
    unless `empty_is_none`."""
    declared = request.headers.get("content-length", "")
    if declared.isdigit() and int(declared) > limit:
        raise errors.TooLarge(too_large)
    body = bytearray()
    async for piece in request.stream():
        body += piece
        if len(body) > limit:
            raise errors.TooLarge(too_large)
    if empty_is_none and not body.strip():
        return None
    try:
        return json.loads(body)
    except ValueError:
        raise errors.InvalidRequest(invalid) from None
