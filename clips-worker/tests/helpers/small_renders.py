"""Vertical exports at a fifth of their size, for tests about what happens
around an export (batches, packages, queues) rather than the export itself.
The full 1080 x 1920 path stays with the tests of the format: tests/media,
the picture batch in tests/memes and the package exports in publishing."""

from __future__ import annotations

import pytest

from kelo_clips.media import render

SCALE = 5  # keeps every size and offset of the layouts whole and even


@pytest.fixture
def small_renders(monkeypatch: pytest.MonkeyPatch) -> tuple[int, int]:
    """Makes this process's renders small; returns their (width, height)."""
    width, height = render.WIDTH // SCALE, render.HEIGHT // SCALE
    box_width, box_height = render.CLASSIC_BOX
    monkeypatch.setattr(render, "WIDTH", width)
    monkeypatch.setattr(render, "HEIGHT", height)
    monkeypatch.setattr(render, "CLASSIC_BOX", (box_width // SCALE, box_height // SCALE))
    monkeypatch.setattr(render, "CLASSIC_TOP", render.CLASSIC_TOP // SCALE)
    return width, height
