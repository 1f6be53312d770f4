"""Reading the platforms' measurement answers, and the sentences their failures become.

A measurement read is a plain GET that either answers an object or is a
*measurement refusal*, carrying the HTTP status and the platform's numeric
error code. `as_user_failure` turns any failure of a whole report into the
sentence the person sees: every such failure is a request that cannot be
carried out as asked, never a crash.
"""

from __future__ import annotations

from collections.abc import Iterator, Mapping
from contextlib import contextmanager
from typing import Any

from kelo_clips.core import errors
from kelo_clips.platforms import transport
from kelo_clips.platforms.errors import PlatformError, PlatformRefusal, PlatformUnreachable

UNREACHABLE = "The platform could not be reached. Your saved connection has been preserved."
INSTAGRAM_TOKEN_REJECTED = (
    "Instagram rejected the saved access token (platform code 190). Reconnect Instagram in Connected accounts; "
    "existing clip drafts are preserved."
)
CHECK_PERMISSIONS = " Check Connected accounts and API permissions."
NOT_PROVIDED = (
    "The platform could not provide these measurements. Reconnect the intended account and check its permissions."
)
ACCESS_CODES = (10, 200)


class MeasurementRefusal(PlatformRefusal):
    def __init__(self, status: int, code: int) -> None:
        super().__init__(f"Measurements unavailable (HTTP {status}, platform code {code}).", status=status, code=code)


def _code(body: Mapping[str, Any]) -> int:
    error = body.get("error")
    code = error.get("code") if isinstance(error, Mapping) else None
    return code if isinstance(code, int) and not isinstance(code, bool) else 0


def read(url: str, params: Mapping[str, str], headers: Mapping[str, str] | None = None) -> dict[str, Any]:
    """The answer's object, or MeasurementRefusal; PlatformUnreachable when no answer came."""
    answer = transport.call("GET", url, unreachable=UNREACHABLE, params=dict(params), headers=dict(headers or {}))
    error = answer.body.get("error")
    if not answer.ok or (isinstance(error, Mapping) and error):
        raise MeasurementRefusal(answer.status, _code(answer.body))
    return answer.body


def refused_access(refusal: PlatformRefusal) -> bool:
    """A refusal that says the token or its permissions are not good enough."""
    return refusal.code == 190 or refusal.code in ACCESS_CODES


@contextmanager
def as_user_failure() -> Iterator[None]:
    """Any platform failure inside becomes a refused request with its sentence."""
    try:
        yield
    except PlatformRefusal as refusal:
        if refusal.code == 190:
            raise errors.InvalidRequest(INSTAGRAM_TOKEN_REJECTED) from None
        if refusal.code in ACCESS_CODES:
            raise errors.InvalidRequest(
                f"The platform did not grant access to these measurements (code {refusal.code}). "
                "Review the app permissions in Connected accounts."
            ) from None
        raise errors.InvalidRequest(refusal.detail + CHECK_PERMISSIONS) from None
    except PlatformUnreachable:
        raise errors.InvalidRequest(UNREACHABLE) from None
    except PlatformError:
        raise errors.InvalidRequest(NOT_PROVIDED) from None


def scopes(record: Mapping[str, Any]) -> set[str]:
    """The granted scopes of a token record by their last name ("yt-analytics.readonly")."""
    scope = record.get("scope")
    names = scope.replace(",", " ").split() if isinstance(scope, str) else scope if isinstance(scope, list) else []
    return {str(name).rstrip("/").rsplit("/", 1)[-1] for name in names}
