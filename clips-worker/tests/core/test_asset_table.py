"""Studio files: only declared names are served, each from its feature's folder."""

from __future__ import annotations

from pathlib import Path

import pytest

from kelo_clips.core.asset_table import AssetTable
from kelo_clips.core.errors import NotFound

DECLARED = [
    ("studio", {"studio.js": "text/javascript", "icon.svg": "image/svg+xml"}),
    ("memes", {"memes.js": "text/javascript"}),
]


@pytest.fixture
def table(tmp_path: Path) -> AssetTable:
    for folder, name in [
        ("studio", "studio.js"),
        ("memes", "memes.js"),
        ("studio", "secret.txt"),
        ("memes", "icon.svg"),
    ]:
        (tmp_path / folder).mkdir(exist_ok=True)
        (tmp_path / folder / name).write_text(name)
    (tmp_path / "index.html").write_text("page")
    return AssetTable.build(tmp_path, DECLARED)


@pytest.mark.parametrize(
    "name,found",
    [
        ("studio.js", ("studio/studio.js", "text/javascript")),
        ("memes.js", ("memes/memes.js", "text/javascript")),
        ("icon.svg", None),  # declared by studio, shipped only in another feature's folder
        ("secret.txt", None),  # shipped, never declared
        ("index.html", None),
        ("../index.html", None),
        ("studio/studio.js", None),
    ],
)
def test_find(table: AssetTable, tmp_path: Path, name: str, found: tuple[str, str] | None) -> None:
    if found is None:
        with pytest.raises(NotFound, match="^Asset not found$"):
            table.find(name)
    else:
        path, media_type = table.find(name)
        assert (path.relative_to(tmp_path).as_posix(), media_type) == found


def test_a_name_is_declared_once(tmp_path: Path) -> None:
    with pytest.raises(ValueError, match="^daily and memes both declare the asset memes.js$"):
        AssetTable.build(tmp_path, [*DECLARED, ("daily", {"memes.js": "text/javascript"})])
