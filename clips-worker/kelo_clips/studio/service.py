"""The studio page and its files."""

from __future__ import annotations

from pathlib import Path

from kelo_clips.core.errors import NotFound

TOKEN_PLACEHOLDER = "__KELO_CSRF_VALUE__"
ASSETS = {
    "memes.js": "text/javascript",
    "connections.js": "text/javascript",
    "didodizezeza.js": "text/javascript",
    "post-assistant.js": "text/javascript",
    "discovery.js": "text/javascript",
    "studio.js": "text/javascript",
    "daily.js": "text/javascript",
    "studio.css": "text/css",
    "creative.css": "text/css",
    "icon.svg": "image/svg+xml",
    "favicon.ico": "image/x-icon",
    "connection-guide.html": "text/html",
    "connection-guide.mp4": "video/mp4",
    "guide-cover.png": "image/png",
}


def page(static: Path, token: str) -> str:
    """The studio page carrying this process's request token."""
    return (static / "index.html").read_text(encoding="utf-8").replace(TOKEN_PLACEHOLDER, token)


def asset(static: Path, name: str) -> tuple[Path, str]:
    """A listed studio file and its media type, or NotFound."""
    path = static / name
    if name not in ASSETS or not path.is_file():
        raise NotFound("Asset not found")
    return path, ASSETS[name]
