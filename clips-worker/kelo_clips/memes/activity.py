"""Meme work that a restart would interrupt: a batch holding the meme lock."""

from __future__ import annotations

from kelo_clips.core.context import WorkerContext
from kelo_clips.memes.service import Memes


def in_progress(context: WorkerContext) -> bool:
    return context.get(Memes).rendering()
