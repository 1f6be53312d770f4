from __future__ import annotations

from datetime import UTC, datetime, timedelta
from zoneinfo import ZoneInfo

import pytest

from kelo_clips.core import errors
from kelo_clips.post_copy import timing


def local(zone: str, *parts: int) -> datetime:
    return datetime(*parts, tzinfo=ZoneInfo(zone))  # type: ignore[misc]


@pytest.mark.parametrize(
    ("zone", "now", "occupied", "expected"),
    [
        # Twenty minutes before the evening hour it is still today's best time.
        ("UTC", (2026, 6, 10, 18, 40), [], "2026-06-10T19:00:00+00:00"),
        # Ten minutes before it is too late: the same hour tomorrow.
        ("UTC", (2026, 6, 10, 18, 50), [], "2026-06-11T19:00:00+00:00"),
        # Exactly fifteen minutes ahead is not enough; a second more is.
        ("UTC", (2026, 6, 10, 18, 45), [], "2026-06-11T19:00:00+00:00"),
        ("Europe/Berlin", (2026, 6, 10, 18, 44, 59), [], "2026-06-10T17:00:00+00:00"),
        # A post at 12:30 rules out 12:00 but not 17:00.
        ("UTC", (2026, 6, 10, 9, 0), [(12, 30), (19, 30)], "2026-06-10T17:00:00+00:00"),
        ("UTC", (2026, 6, 10, 9, 0), [(12, 30), (17, 0), (19, 30)], "2026-06-11T19:00:00+00:00"),
        # Exactly 90 minutes away is free.
        ("UTC", (2026, 6, 10, 9, 0), [(17, 30), (20, 30)], "2026-06-10T19:00:00+00:00"),
        # Clocks go back overnight in New York: 19:00 the next day is five hours behind UTC, not four.
        ("America/New_York", (2026, 10, 31, 20, 0), [], "2026-11-02T00:00:00+00:00"),
        ("America/New_York", (2026, 10, 31, 18, 0), [], "2026-10-31T23:00:00+00:00"),
        # Clocks go forward in Berlin: 19:00 summer time is 17:00 UTC.
        ("Europe/Berlin", (2026, 3, 28, 20, 0), [], "2026-03-29T17:00:00+00:00"),
        # Across the date line the local day decides which "today" is meant.
        ("Pacific/Auckland", (2026, 6, 10, 23, 0), [], "2026-06-11T07:00:00+00:00"),
    ],
)
def test_starter_window(zone: str, now: tuple[int, ...], occupied: list[tuple[int, int]], expected: str) -> None:
    moment = local(zone, *now)
    taken = [local(zone, *now[:3], h, m) for h, m in occupied]
    plan = timing.plan("youtube", zone, None, taken, moment.astimezone(UTC))
    assert plan["scheduled_at"] == expected
    assert plan["basis"] == "starter_test_window" and plan["timezone"] == zone
    assert plan["reason"].startswith("Not enough comparable account results yet.")


def test_no_free_window_in_a_week() -> None:
    now = datetime(2026, 6, 10, 6, 0, tzinfo=UTC)
    occupied = [now.replace(hour=h) + timedelta(days=d) for d in range(8) for h in (12, 17, 19)]
    with pytest.raises(errors.InvalidRequest, match="No free posting window in the next week. Choose a manual time."):
        timing.plan("youtube", "UTC", None, occupied, now)


def video(at: datetime, views: object, likes: object = 0, comments: object = 0) -> dict[str, object]:
    counts = {"viewCount": views, "likeCount": likes, "commentCount": comments}
    return {"published_at": at.isoformat(), "lifetime": counts}


NOW = datetime(2026, 6, 20, 8, 0, tzinfo=UTC)


def spread(hours_and_views: list[tuple[int, int]]) -> list[dict[str, object]]:
    """Videos four days old and more, one per day, at the given UTC hours."""
    return [video(NOW.replace(hour=h, minute=5) - timedelta(days=4 + i), v) for i, (h, v) in enumerate(hours_and_views)]


def test_measured_history_prefers_the_hour_with_the_stronger_median() -> None:
    # Noon posts did far better than the evening ones: the proposal is noon today.
    videos = spread([(12, 5000), (19, 10), (12, 4000), (19, 20), (12, 6000), (19, 15), (17, 1), (12, 10)])
    plan = timing.plan("youtube", "UTC", {"videos": videos}, [], NOW)
    assert plan["basis"] == "recent_account_results" and plan["sample_size"] == 8
    assert plan["scheduled_at"] == "2026-06-20T12:00:00+00:00"
    assert plan["reason"].startswith("Estimated from recent posting times and age-adjusted engagement.")


@pytest.mark.parametrize(
    "videos",
    [
        # Seven items are too few.
        spread([(12, 5000), (19, 10), (12, 4000), (19, 20), (12, 6000), (19, 15), (17, 1)]),
        # Only one hour has three items.
        spread([(12, 5000), (12, 10), (12, 4000), (19, 20), (12, 6000), (19, 15), (17, 1), (17, 2)]),
        # Too recent (under two days), too old (over ninety) or without any count: none of them count.
        [video(NOW - timedelta(days=1, hours=i), 100) for i in range(9)]
        + [video(NOW - timedelta(days=91 + i), 100) for i in range(9)]
        + [video(NOW - timedelta(days=5 + i), None, "n/a", None) for i in range(9)],
    ],
)
def test_thin_history_falls_back_to_the_starter_window(videos: list[dict[str, object]]) -> None:
    plan = timing.plan("youtube", "UTC", {"videos": videos}, [], NOW)
    assert plan["basis"] == "starter_test_window"
    assert plan["scheduled_at"] == "2026-06-20T19:00:00+00:00"


def test_history_items_count_on_their_local_dates_and_nearest_hours() -> None:
    zone = ZoneInfo("Asia/Tokyo")
    # 14:30 local lies nearer to 12 than 17 and counts as noon; 18:00 ties between 17 and 19 and goes to 17.
    items = timing.scored_history(
        "instagram",
        {
            "media": [
                {"timestamp": "2026-06-10T05:30:00+0000", "like_count": 10, "comments_count": 2},
                {"timestamp": "2026-06-10T09:00:00Z", "like_count": -4, "comments_count": None},
                {"timestamp": "2026-06-10T09:00:00", "like_count": 4},
            ]
        },
        zone,
        NOW,
    )
    assert [(i.hour, i.day.isoformat()) for i in items] == [(12, "2026-06-10"), (17, "2026-06-10")]
    assert items[0].score == pytest.approx(
        (10 + 3 * 2) / (NOW - datetime(2026, 6, 10, 5, 30, tzinfo=UTC)).days ** 0.5, rel=0.05
    )
    assert items[1].score == 0


def test_tiktok_is_never_scheduled_automatically() -> None:
    assert timing.plan("tiktok", "UTC", None, [], NOW)["automatic_scheduling"] is False
    assert timing.plan("facebook", "UTC", None, [], NOW)["automatic_scheduling"] is True
