"""The studio page and its files."""

from __future__ import annotations

from pathlib import Path

from kelo_clips.core.asset_table import AssetTable

TOKEN_PLACEHOLDER = "__KELO_CSRF_VALUE__"


def page(folder: Path, token: str) -> str:
    """The studio page carrying this process's request token."""
    return (folder / "index.html").read_text(encoding="utf-8").replace(TOKEN_PLACEHOLDER, token)


def asset(assets: AssetTable, name: str) -> tuple[Path, str]:
    return assets.find(name)
