"""The studio's files: a fixed list of names, each in its feature's folder.

A domain declares the files it serves in its `assets.py` as `ASSETS`, a
mapping of file name to media type; the files live in `static/<domain>/`.
A request's name is only ever looked up in this table, never joined to a
path, so nothing outside the declared files can be served.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from pathlib import Path

from kelo_clips.core.errors import NotFound

NOT_FOUND = "Asset not found"


@dataclass(frozen=True)
class AssetTable:
    files: Mapping[str, tuple[Path, str]]

    @classmethod
    def build(cls, static: Path, declared: Iterable[tuple[str, Mapping[str, str]]]) -> AssetTable:
        """The table from (domain, {name: media type}) declarations; a name may be declared once."""
        files: dict[str, tuple[Path, str]] = {}
        owners: dict[str, str] = {}
        for domain, assets in declared:
            for name, media_type in assets.items():
                if name in files:
                    raise ValueError(f"{domain} and {owners[name]} both declare the asset {name}")
                files[name] = (static / domain / name, media_type)
                owners[name] = domain
        return cls(files)

    def find(self, name: str) -> tuple[Path, str]:
        """A declared file that exists and its media type, or NotFound."""
        found = self.files.get(name)
        if found is None or not found[0].is_file():
            raise NotFound(NOT_FOUND)
        return found
