"""Choosing clip moments from a word-timed transcript.

Words are gathered into readable groups, groups into excerpt windows of the
requested length, the windows are shortlisted across the whole timeline for
scoring, and the final clips are picked so that they barely overlap.
"""

from __future__ import annotations

import re
from dataclasses import dataclass

from kelo_clips.media.transcript import Word

GROUP_SPAN_SECONDS = 9.0
GROUP_MAX_WORDS = 38
GROUP_PAUSE_SECONDS = 2.0
GROUP_TEXT_LIMIT = 1000

SHORTLIST_BUCKETS = 8
SHORTLIST_PER_BUCKET = 3
SHORTLIST_LIMIT = 24
MAX_OVERLAP_SHARE = 0.25

TRANSCRIPT_REASON = "Transcript excerpt prepared for review."

_CUE_WORDS = re.compile(
    r"\b(?:but|why|never|secret|actually|suddenly|imagine|wait|failed|won|mistake|because|finally)\b",
    re.IGNORECASE,
)


@dataclass(frozen=True)
class Group:
    start: float
    end: float
    text: str


@dataclass
class Candidate:
    start: float
    end: float
    text: str
    title: str
    hook: str
    caption: str
    score: int | None = None
    ratings: dict[str, int] | None = None
    selection: str = "transcript"
    reason: str = TRANSCRIPT_REASON

    @property
    def length(self) -> float:
        return self.end - self.start


def make_groups(words: list[Word]) -> list[Group]:
    groups: list[Group] = []
    current: list[Word] = []

    def close() -> None:
        if current:
            text = " ".join(w.word for w in current)[:GROUP_TEXT_LIMIT]
            groups.append(Group(round(current[0].start, 1), round(current[-1].end, 1), text))

    for word in words:
        # Times come as decimal text; round away binary noise before comparing
        # (3.3 - 1.3 must count as a 2-second pause).
        if current and (
            round(word.start - current[0].start, 6) >= GROUP_SPAN_SECONDS
            or len(current) >= GROUP_MAX_WORDS
            or round(word.start - current[-1].end, 6) >= GROUP_PAUSE_SECONDS
        ):
            close()
            current = []
        current.append(word)
    close()
    return groups


def excerpt_windows(groups: list[Group], duration: float, minimum: float, maximum: float) -> list[Candidate]:
    target = (minimum + maximum) / 2
    windows: list[Candidate] = []
    for first in range(len(groups)):
        start = groups[first].start
        best: int | None = None
        last = first
        while last < len(groups) and round(groups[last].end - start, 6) <= maximum:
            span = round(groups[last].end - start, 6)
            if span >= minimum and groups[last].end <= duration:
                if best is None or abs(span - target) < abs(groups[best].end - start - target):
                    best = last
            last += 1
        if best is None:
            continue
        text = " ".join(g.text for g in groups[first : best + 1])
        windows.append(
            Candidate(
                start=start,
                end=groups[best].end,
                text=text,
                title=" ".join(text.split()[:9])[:90],
                hook=groups[first].text[:160],
                caption=text[:400],
            )
        )
    return windows


def heuristic(window: Candidate) -> float:
    caption = window.caption
    cues = len(_CUE_WORDS.findall(caption)) + caption.count("?") + caption.count("!")
    return cues + min(2.0, len(caption.split()) / 100)


def shortlist(windows: list[Candidate], duration: float, minimum: float) -> list[Candidate]:
    buckets: list[list[Candidate]] = [[] for _ in range(SHORTLIST_BUCKETS)]
    for window in windows:
        index = min(SHORTLIST_BUCKETS - 1, int(window.start / max(1.0, duration) * SHORTLIST_BUCKETS))
        buckets[index].append(window)
    chosen: list[Candidate] = []
    for bucket in buckets:
        taken: list[Candidate] = []
        for window in sorted(bucket, key=heuristic, reverse=True):
            if len(taken) >= SHORTLIST_PER_BUCKET:
                break
            if all(round(abs(window.start - other.start), 6) >= minimum for other in taken):
                taken.append(window)
        chosen.extend(taken)
    return chosen[:SHORTLIST_LIMIT]


def groups_inside(groups: list[Group], window: Candidate) -> str:
    return " ".join(g.text for g in groups if g.start >= window.start and g.end <= window.end)


def select_clips(candidates: list[Candidate], count: int) -> list[Candidate]:
    ranked = sorted(candidates, key=lambda c: -1 if c.score is None else c.score, reverse=True)
    chosen: list[Candidate] = []
    for candidate in ranked:
        if len(chosen) >= count:
            break
        if all(_overlap_share(candidate, other) <= MAX_OVERLAP_SHARE for other in chosen):
            chosen.append(candidate)
    return chosen


def _overlap_share(a: Candidate, b: Candidate) -> float:
    overlap = max(0.0, min(a.end, b.end) - max(a.start, b.start))
    return round(overlap / max(1.0, min(a.length, b.length)), 6)
