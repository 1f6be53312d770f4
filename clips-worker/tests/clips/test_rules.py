"""The clip engine's rules as tables: limits, moments, scoring, captions."""

from __future__ import annotations

import json

import pytest

from kelo_clips.clips import engine as clip_engine
from kelo_clips.clips import moments as clip_moments
from kelo_clips.clips import rubric as highlight_rubric
from kelo_clips.clips.moments import Candidate, Group
from kelo_clips.clips.service import JobForm, clip_request
from kelo_clips.media.transcript import Word


@pytest.mark.parametrize(
    "count,low,high,expected",
    [
        (5, 20, 60, (5, 20, 60)),
        (0, 5, 500, (1, 12, 180)),
        (40, 200, 10, (12, 120, 120)),
        (3, 30, 10, (3, 30, 30)),  # a maximum below the minimum becomes the minimum
        (-2, 12, 12, (1, 12, 12)),
    ],
)
def test_requested_limits_are_clamped(count, low, high, expected) -> None:
    got = clip_request(JobForm(count=count, min_seconds=low, max_seconds=high))
    assert (got.count, got.minimum, got.maximum) == expected


@pytest.mark.parametrize(
    "duration,expected",
    [
        (100.0, [(0, 100.0)]),
        (1800.0, [(0, 480), (480, 480), (960, 480), (1440, 360)]),
        (481.0, [(0, 480), (480, 1.0)]),
        # A tail of a few hundredths of a second joins the chunk before it.
        (480.03, [(0, 480.03)]),
        (960.5, [(0, 480), (480, 480.5)]),
    ],
)
def test_transcription_chunks(duration, expected) -> None:
    got = clip_engine.transcription_chunks(duration)
    assert [(o, round(n, 3)) for o, n in got] == [(o, round(n, 3)) for o, n in expected]


def words_at(*starts: float, length: float = 0.3) -> list[Word]:
    return [Word(s, s + length, f"w{i}") for i, s in enumerate(starts)]


def test_groups_break_on_span_size_and_pause() -> None:
    # span: a word 9 s after the group's first word starts a new group
    assert [len(g.text.split()) for g in clip_moments.make_groups(words_at(0, 1.5, 3, 4.5, 6, 7.5, 9))] == [6, 1]
    # pause: 2 s or more since the previous word's end
    assert [g.start for g in clip_moments.make_groups(words_at(0, 1, 3.3, 4))] == [0, 3.3]
    # size: at most 38 words
    many = [Word(i * 0.1, i * 0.1 + 0.05, "x") for i in range(40)]
    assert [len(g.text.split()) for g in clip_moments.make_groups(many)] == [38, 2]
    group = clip_moments.make_groups([Word(1.04, 1.26, "a"), Word(1.3, 2.16, "b")])[0]
    assert (group.start, group.end, group.text) == (1.0, 2.2, "a b")


def test_windows_take_the_span_nearest_the_target() -> None:
    groups = [Group(0, 8, "a"), Group(9, 18, "b"), Group(19, 29, "c"), Group(30, 41, "d"), Group(42, 70, "e")]
    windows = clip_moments.excerpt_windows(groups, duration=60, minimum=15, maximum=40)
    first = windows[0]
    # target 27.5: spans 18 and 29 are choices, 29 is nearer; 41 is over the maximum
    assert (first.start, first.end, first.text, first.hook) == (0, 29, "a b c", "a")
    # a window may not run past the source's end
    assert all(w.end <= 60 for w in windows)
    assert [w.start for w in windows] == [0, 9, 19]
    # 30.3 - 0.3 is a 30-second span, within a 30-second maximum
    near = clip_moments.excerpt_windows([Group(0.3, 10.3, "a"), Group(11.3, 30.3, "b")], 60, 12, 30)
    assert [(w.start, w.end) for w in near] == [(0.3, 30.3), (11.3, 30.3)]


def test_shortlist_spreads_windows_over_the_timeline() -> None:
    def window(start: float, caption: str) -> Candidate:
        return Candidate(start, start + 20, caption, "t", "h", caption)

    windows = [
        window(0, "plain"),
        window(5, "why? because!"),
        window(30, "but wait"),
        window(31, "never never never never"),
        window(60, "actually"),
        window(90, "x"),
    ]
    chosen = clip_moments.shortlist(windows, duration=800, minimum=20)
    # all in the first bucket (100 s wide): by cue count, each 20 s from the others taken
    assert [w.start for w in chosen] == [31, 5, 60]
    assert clip_moments.heuristic(window(0, "Why? " + "word " * 300)) == 1 + 1 + 2


def test_selection_limits_overlap_and_ranks_scores() -> None:
    a = Candidate(0, 40, "", "", "", "", score=90)
    b = Candidate(30, 70, "", "", "", "", score=95)  # overlaps a by 10 s of 40: 25 %, kept
    c = Candidate(25, 65, "", "", "", "", score=None)  # overlaps b by 35 s: dropped
    d = Candidate(100, 120, "", "", "", "", score=None)
    assert clip_moments.select_clips([a, b, c, d], count=5) == [b, a, d]
    assert clip_moments.select_clips([a, b, c, d], count=1) == [b]


def rated(ident: object, ratings: tuple[int, ...] | dict, **extra: object) -> dict:
    if isinstance(ratings, tuple):
        ratings = dict(zip(("hook", "payoff", "emotion", "standalone", "editability"), ratings, strict=False))
    return {"id": ident, "ratings": ratings, **extra}


@pytest.mark.parametrize(
    "entry,score",
    [
        (rated(0, (5, 5, 5, 5, 2)), 94),
        (rated(0, (3, 3, 3, 3, 3)), None),  # 60 is under the bar
        (rated(0, (5, 5, 5, 2, 5)), None),  # standalone under 3
        (rated(0, (5, 2, 5, 5, 5)), None),  # payoff under 3
        (rated(0, (6, 5, 5, 5, 5)), None),  # a rating out of range
        (rated(0, (5, 5, 5, 5, True)), None),  # booleans are not ratings
        (rated(True, (5, 5, 5, 5, 5)), None),  # nor ids
        (rated(1.0, (5, 5, 5, 5, 5)), None),
        (rated(2, (5, 5, 5, 5, 5)), None),  # no such shortlist entry
        (rated(0, {"hook": 5}), None),
    ],
)
def test_rubric_scores(entry: dict, score: int | None) -> None:
    shortlist = [
        Candidate(0, 30, "text", "t", "window hook", "window caption"),
        Candidate(40, 70, "text", "t", "h", "c"),
    ]
    got = highlight_rubric.score_entries({"clips": [entry]}, shortlist)
    assert [c.score for c in got] == ([] if score is None else [score])


def test_rubric_keeps_the_models_texts_within_limits() -> None:
    shortlist = [Candidate(0, 30, "text", "t", "window hook", "window caption")]
    entries = [rated(0, (5, 5, 5, 5, 5), title="T" * 200, reason="R" * 300), rated(0, (5, 5, 5, 5, 5), title="repeat")]
    [clip] = highlight_rubric.score_entries({"clips": entries}, shortlist)
    assert (len(clip.title), clip.hook, clip.caption, len(clip.reason)) == (90, "window hook", "window caption", 260)
    assert clip.selection == "rubric-v1" and clip.ratings["editability"] == 5
    assert highlight_rubric.score_entries({"clips": [rated(0, (5, 5, 5, 5, 5))]}, shortlist)[0].title == "Clip"


ANSWER = json.dumps({"clips": [rated(0, (5, 5, 5, 5, 5))]})


@pytest.mark.parametrize(
    "answer,kept",
    [
        (ANSWER, 1),
        (f"```json\n{ANSWER}\n```", 1),
        (f"Here are the ratings:\n{ANSWER}\nThanks.", 1),
        ("not json at all", 0),
        ('{"clips": "none"}', 0),
        ("[1, 2]", 0),
    ],
)
def test_scoring_answers(answer: str, kept: int) -> None:
    shortlist = [Candidate(0, 30, "text", "t", "h", "c")]
    groups = [Group(0, 30, "text")]
    asked = []

    def ask(model: str, instructions: str, text: str) -> str:
        asked.append((model, json.loads(text)))
        return answer

    assert len(highlight_rubric.score_shortlist(ask, shortlist, groups, 3)) == kept
    assert asked == [("gpt-4o-mini", [{"id": 0, "start": 0, "end": 30, "transcript": "text"}])]


def test_scoring_failure_leaves_no_scored_clips() -> None:
    def broken(*_: str) -> str:
        raise ConnectionError("no network")

    assert highlight_rubric.score_shortlist(broken, [Candidate(0, 30, "", "", "", "")], [], 3) == []
