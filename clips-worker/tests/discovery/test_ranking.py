"""Ranking by measured signals: each metric only when measured, weighted by the pattern."""

from __future__ import annotations

from datetime import UTC, datetime, timedelta

import pytest

from kelo_clips.discovery.ranking import rank

NOW = datetime(2026, 3, 2, 12, 0, tzinfo=UTC)


def hours_ago(hours: float) -> str:
    return (NOW - timedelta(hours=hours)).isoformat().replace("+00:00", "Z")


@pytest.mark.parametrize(
    "candidate,score,signals,reason,confidence",
    [
        ({"published_at": hours_ago(48)}, 86, ["freshness"], "freshness", "limited"),
        ({}, None, [], "No measured signals available", "limited"),
        (
            {"views": 10000, "likes": 400, "comments": 100, "subscribers": 2000, "published_at": hours_ago(24)},
            79,
            ["traction", "freshness", "engagement", "channel_scale"],
            "traction · freshness · engagement · channel scale",
            "more signals",
        ),
        # Old and weakly watched: freshness is measured as 0, not left out.
        (
            {"views": 300, "likes": 3, "comments": 0, "subscribers": 10000, "published_at": hours_ago(1000)},
            4,
            ["traction", "freshness", "engagement", "channel_scale"],
            "traction · freshness · engagement · channel scale",
            "more signals",
        ),
        # Archive items have no publication time: traction per 24 hours.
        ({"views": 5000, "published_at": None}, 58, ["traction"], "traction", "limited"),
        (
            {"views": 0, "published_at": hours_ago(100)},
            27,
            ["traction", "freshness"],
            "traction · freshness",
            "limited",
        ),
        # Non-numeric and negative counts count as 0.
        (
            {"views": "many", "likes": -5, "subscribers": 10, "published_at": "yesterday"},
            0,
            ["traction"],
            "traction",
            "limited",
        ),
    ],
)
def test_score_uses_only_the_measured_signals(candidate, score, signals, reason, confidence) -> None:
    [ranked] = rank([candidate], NOW)
    assert (ranked["score"], ranked["signals"], ranked["reason"], ranked["confidence"]) == (
        score,
        signals,
        reason,
        confidence,
    )


def test_candidates_are_sorted_by_score_with_unscored_last() -> None:
    candidates = [
        {"url": "none"},
        {"url": "old", "published_at": hours_ago(300)},
        {"url": "fresh", "published_at": hours_ago(2)},
        {"url": "also old", "published_at": hours_ago(300)},
    ]
    assert [c["url"] for c in rank(candidates, NOW)] == ["fresh", "old", "also old", "none"]
