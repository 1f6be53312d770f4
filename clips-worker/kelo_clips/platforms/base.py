"""The one protocol through which delivery reaches a platform.

A client publishes a prepared file and reads back what became of it:

    upload(account, upload, progress=None) -> receipt
    verify(account, postings) -> {posting id: check result}

`account` is the connection to publish with (a valid access token and the
saved record, from `accounts`); `receipt` is a JSON object that the queue
stores with the posting and later hands back to `verify`. An upload is sent
once: no client ever retries one by itself, since a platform may already
hold what a failed exchange sent. Every failure raises a PlatformError whose
text is a sentence for the user. Verification is read-only and never raises:
a check that cannot be made gives an *unavailable* result. `verify` takes
`account=None` when no valid connection could be had.

`progress(sent, total)` hears of every piece of the file sent; an exception
raised by it stops the upload and passes on to the caller.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from datetime import datetime
from pathlib import Path
from typing import Any, Protocol

from kelo_clips.core.clock import iso_utc
from kelo_clips.platforms.errors import ReconnectNeeded

Receipt = dict[str, Any]
CheckResult = dict[str, Any]
Progress = Callable[[int, int], None]
# What a client asks of a video file: ffprobe's JSON (format and streams).
Probe = Callable[[Path], Mapping[str, Any]]

# Each platform's name as the platform itself spells it, by its key.
NAMES = {"youtube": "YouTube", "instagram": "Instagram", "facebook": "Facebook", "tiktok": "TikTok"}


def platform_name(platform: str) -> str:
    return NAMES.get(platform, platform[:1].upper() + platform[1:])


def reconnect_sentence(platform: str) -> str:
    """What a person reads when a platform no longer accepts the saved sign-in."""
    return f"Reconnect {platform_name(platform)} in Accounts."


@dataclass(frozen=True)
class Account:
    """A usable connection: the platform's key, a valid access token (for
    Facebook the Page's) and the saved record it came from."""

    platform: str
    access_token: str = field(repr=False)
    record: Mapping[str, Any] = field(repr=False, default_factory=dict)
    # Told when the platform answers that this sign-in is no longer valid, so
    # the saved connection can be marked as needing a new sign-in.
    on_rejected: Callable[[], None] | None = field(default=None, repr=False, compare=False)

    def rejected(self) -> ReconnectNeeded:
        """The error to raise when the platform refused the token itself."""
        if self.on_rejected is not None:
            self.on_rejected()
        return ReconnectNeeded(reconnect_sentence(self.platform))

    @property
    def name(self) -> str:
        return str(self.record.get("account") or "")

    def get(self, key: str) -> str:
        value = self.record.get(key)
        return value if isinstance(value, str) else ""


@dataclass(frozen=True)
class TikTokSettings:
    """What a person chose for a TikTok post besides its privacy: who may
    comment, duet and stitch, whether it promotes something (their own brand,
    a paid partnership, or both), and that they confirmed TikTok's music
    usage terms."""

    allow_comment: bool = False
    allow_duet: bool = False
    allow_stitch: bool = False
    your_brand: bool = False
    branded_content: bool = False
    music_confirmed: bool = False

    @property
    def commercial(self) -> bool:
        return self.your_brand or self.branded_content


@dataclass(frozen=True)
class Upload:
    """What a person confirmed for one destination."""

    path: Path
    title: str = ""
    caption: str = ""
    # The privacy the person chose, in the platform's own words. YouTube:
    # public, unlisted or private; TikTok: one of its privacy levels.
    visibility: str = ""
    cover_ms: int | None = None
    # A scheduled post that the platform itself publishes at this time
    # (YouTube's publishAt); None to publish as soon as it is processed.
    publish_at: datetime | None = None
    tiktok: TikTokSettings | None = None


@dataclass(frozen=True)
class Posting:
    """A submitted posting to verify: its id, requested visibility and receipt."""

    id: str
    receipt: Mapping[str, Any]
    visibility: str = ""


class PublishingClient(Protocol):
    platform: str

    def upload(self, account: Account, upload: Upload, progress: Progress | None = None) -> Receipt: ...

    def verify(self, account: Account | None, postings: Sequence[Posting]) -> dict[str, CheckResult]: ...


UNAVAILABLE_LABEL = "Status check unavailable"


def unavailable(message: str) -> CheckResult:
    return {
        "checked_at": iso_utc(),
        "verified": False,
        "state": "unavailable",
        "label": UNAVAILABLE_LABEL,
        "message": message,
    }


def media_facts(probe: Mapping[str, Any]) -> tuple[float, int, int]:
    """Duration in seconds, width and height of a probed video (0 when unknown)."""
    duration = 0.0
    try:
        duration = float((probe.get("format") or {}).get("duration") or 0)
    except (TypeError, ValueError):
        pass
    for stream in probe.get("streams") or []:
        if isinstance(stream, Mapping) and stream.get("codec_type") == "video":
            try:
                return duration, int(stream.get("width") or 0), int(stream.get("height") or 0)
            except (TypeError, ValueError):
                break
    return duration, 0, 0
