"""Canonical links of importable public videos.

Every link the user pastes or a provider returns is reduced to exactly one of
three forms, so that two spellings of one video are one source:

    https://www.youtube.com/watch?v=<11-character id>
    https://clips.twitch.tv/<slug>  or  https://www.twitch.tv/videos/<digits>
    https://archive.org/details/<identifier>

Anything else (channels, playlists, other sites, plain http) is refused.
"""

from __future__ import annotations

import re
from typing import Any
from urllib.parse import parse_qs, urlsplit

from kelo_clips.core.errors import InvalidRequest

MAX_LINK_CHARS = 2048

PASTE_LINK = "Paste a supported video link."
INVALID_LINK = "Invalid video link."
USE_HTTPS = "Use a public HTTPS video link."
UNSUPPORTED = (
    "Use a single YouTube video, Twitch clip/VOD, or Internet Archive movie. Channels and playlists are not supported."
)

YOUTUBE_HOSTS = frozenset({"youtube.com", "www.youtube.com", "m.youtube.com"})
YOUTUBE_SHORT_HOST = "youtu.be"
TWITCH_HOSTS = frozenset({"twitch.tv", "www.twitch.tv"})
TWITCH_CLIPS_HOST = "clips.twitch.tv"
ARCHIVE_HOSTS = frozenset({"archive.org", "www.archive.org"})

_YOUTUBE_ID = re.compile(r"[A-Za-z0-9_-]{11}")
_TWITCH_SLUG = re.compile(r"[A-Za-z0-9_-]{6,200}")
_DIGITS = re.compile(r"[0-9]+")
_ARCHIVE_ID = re.compile(r"[A-Za-z0-9_.-]{1,160}")


class LinkRefused(InvalidRequest):
    """The link is not one supported public video; the text says why."""


def _youtube(host: str, segments: list[str], query: str) -> str | None:
    video_id: str | None = None
    if host == YOUTUBE_SHORT_HOST:
        video_id = segments[0] if segments else None
    elif segments == ["watch"]:
        video_id = (parse_qs(query).get("v") or [None])[0]
    elif len(segments) == 2 and segments[0] in ("shorts", "live"):
        video_id = segments[1]
    if video_id is None or not _YOUTUBE_ID.fullmatch(video_id):
        return None
    return f"https://www.youtube.com/watch?v={video_id}"


def _twitch(host: str, segments: list[str]) -> str | None:
    if host == TWITCH_CLIPS_HOST:
        if len(segments) == 1 and _TWITCH_SLUG.fullmatch(segments[0]):
            return f"https://clips.twitch.tv/{segments[0]}"
        return None
    if len(segments) == 2 and segments[0] == "videos" and _DIGITS.fullmatch(segments[1]):
        return f"https://www.twitch.tv/videos/{segments[1]}"
    if len(segments) == 3 and segments[1] == "clip" and _TWITCH_SLUG.fullmatch(segments[2]):
        return f"https://clips.twitch.tv/{segments[2]}"
    return None


def _archive(path: str) -> str | None:
    identifier = path.removeprefix("/details/").removesuffix("/") if path.startswith("/details/") else ""
    # An identifier of dots only would lead the link out of /details/.
    if not _ARCHIVE_ID.fullmatch(identifier) or not identifier.strip("."):
        return None
    return f"https://archive.org/details/{identifier}"


def canonical_link(text: Any) -> str:
    """The link's canonical form, or LinkRefused with the sentence for the user."""
    if not isinstance(text, str) or not text.strip() or len(text.strip()) > MAX_LINK_CHARS:
        raise LinkRefused(PASTE_LINK)
    try:
        parts = urlsplit(text.strip())
        port = parts.port
        host = (parts.hostname or "").lower()
    except ValueError:
        raise LinkRefused(INVALID_LINK) from None
    if not host:
        raise LinkRefused(INVALID_LINK)
    if parts.scheme.lower() != "https" or parts.username is not None or parts.password is not None:
        raise LinkRefused(USE_HTTPS)
    if port not in (None, 443):
        raise LinkRefused(USE_HTTPS)
    segments = [segment for segment in parts.path.split("/") if segment]
    link: str | None = None
    if host in YOUTUBE_HOSTS or host == YOUTUBE_SHORT_HOST:
        link = _youtube(host, segments, parts.query)
    elif host in TWITCH_HOSTS or host == TWITCH_CLIPS_HOST:
        link = _twitch(host, segments)
    elif host in ARCHIVE_HOSTS:
        link = _archive(parts.path)
    if link is None:
        raise LinkRefused(UNSUPPORTED)
    return link
