"""Vertical exports and clips at a fifth of their size, for tests about what
happens around a render (batches, packages, queues, jobs) rather than the
render itself. The full 1080 x 1920 path stays with the tests of the format:
tests/media, the picture batch in tests/memes, the package exports in
publishing, and the clips of tests/clips/test_render.py and the framing job."""

from __future__ import annotations

import pytest

from kelo_clips.clips import engine as clip_engine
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


@pytest.fixture
def small_clips(monkeypatch: pytest.MonkeyPatch) -> tuple[int, int]:
    """Makes this process's clip renders small and quick to encode, through the
    same filter graph; returns their (width, height)."""
    width, height = 1080 // SCALE, 1920 // SCALE
    for name in ("VIDEO_FILTER", "FOLLOW_FILTER"):
        graph = getattr(clip_engine, name).replace("1080:1920", f"{width}:{height}")
        monkeypatch.setattr(clip_engine, name, graph)
    settings = dict(clip_engine.ENCODER_SETTINGS, libx264=["-preset", "ultrafast", "-crf", "17"])
    monkeypatch.setattr(clip_engine, "ENCODER_SETTINGS", settings)
    monkeypatch.delenv("KELO_VIDEO_ENCODER", raising=False)
    return width, height
