"""How a platform operation fails: always with a sentence for the user.

A refusal is the platform's own answer; its sentence may carry the
platform's text, which is shown as text and never as markup. A transport
failure (no connection, a connection dropped, a timeout) is always a fixed
sentence: the underlying exception can name a request address, and such an
address may carry an access token.
"""

from __future__ import annotations

from kelo_clips.core import errors


class PlatformError(errors.UpstreamFailure):
    """A platform operation failed; the text is for the user."""


class PlatformRefusal(PlatformError):
    """The platform answered, and the answer was a refusal."""

    def __init__(self, detail: str, *, status: int = 0, code: int | str | None = None, subcode: int | None = None):
        super().__init__(detail)
        self.status = status
        self.code = code
        self.subcode = subcode


class PlatformUnreachable(PlatformError):
    """The exchange did not complete; what the platform received is unknown."""


class ReconnectNeeded(PlatformRefusal):
    """The platform no longer accepts the saved sign-in (an expired or revoked
    grant, a token it calls invalid): only a new sign-in helps."""
