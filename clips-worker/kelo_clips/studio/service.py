"""The studio page and its files."""

from __future__ import annotations

from pathlib import Path

from kelo_clips.core.asset_table import AssetTable
from kelo_clips.core.request_guard import desktop_port

TOKEN_PLACEHOLDER = "__KELO_CSRF_VALUE__"
DESKTOP_PLACEHOLDER = "__KELO_DESKTOP_ORIGIN__"


def desktop_origin() -> str:
    """The desktop program's page, the only parent the studio talks to."""
    return f"http://127.0.0.1:{desktop_port()}"


def page(folder: Path, token: str) -> str:
    """The studio page carrying this process's request token and its parent's address."""
    text = (folder / "index.html").read_text(encoding="utf-8")
    return text.replace(TOKEN_PLACEHOLDER, token).replace(DESKTOP_PLACEHOLDER, desktop_origin())


def asset(assets: AssetTable, name: str) -> tuple[Path, str]:
    return assets.find(name)


class Studio:
    """The page of this process (from `folder`, with its request token) and the declared files."""

    def __init__(self, folder: Path, token: str, assets: AssetTable) -> None:
        self.folder = folder
        self.token = token
        self.assets = assets

    def page(self) -> str:
        return page(self.folder, self.token)

    def asset(self, name: str) -> tuple[Path, str]:
        return asset(self.assets, name)
