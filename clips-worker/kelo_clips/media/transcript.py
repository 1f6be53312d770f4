"""Transcripts: the spoken words of a source with their times."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class Word:
    """One spoken word, its start and end in seconds from the start of the source."""

    start: float
    end: float
    word: str
