"""The errors a feature raises when it refuses a request.

Each class says what went wrong, never how it travels: the application maps
the classes to HTTP statuses in one table and answers {"detail": sentence},
adding the error's headers. The sentence is written for the user and shown
unchanged.
"""

from __future__ import annotations

from collections.abc import Mapping


class DomainError(Exception):
    """A refusal whose text is a sentence for the user."""

    def __init__(self, detail: str, headers: Mapping[str, str] | None = None) -> None:
        super().__init__(detail)
        self.detail = detail
        self.headers = dict(headers or {})


class InvalidRequest(DomainError):
    """The request cannot be carried out as asked."""


class NotFound(DomainError):
    """The thing asked for does not exist (or may not be shown)."""


class Conflict(DomainError):
    """The request clashes with the current state, such as a post already queued."""


class TooLarge(DomainError):
    """The request's content is over its size limit."""


class Busy(DomainError):
    """The worker is already doing the one thing it does at a time."""


class Unavailable(DomainError):
    """Something the request needs is missing locally (a tool, a key)."""


class UpstreamFailure(DomainError):
    """An outside service failed or refused."""
