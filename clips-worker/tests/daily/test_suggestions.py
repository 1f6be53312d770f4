"""The daily suggestion: the plan, the tick in the discovery loop, find and skip."""

from __future__ import annotations

from typing import Any

import pytest

from daily_worker import PLAN, DailyWorker
from discovery_fake import Reply
from kelo_clips.daily import plan as daily_plan
from kelo_clips.daily import service
from kelo_clips.daily.plan import INVALID_PLAN, Plan

DEFAULTS = {
    "enabled": False,
    "count": 10,
    "at": "09:00",
    "timezone": "America/Los_Angeles",
    "query": "storytelling",
    "provider": "youtube",
}


@pytest.mark.parametrize(
    "body",
    [
        {"count": 0},
        {"count": 13},
        {"count": True},
        {"count": 2.5},
        {"at": "9:00"},
        {"at": "24:00"},
        {"at": "09:60"},
        {"timezone": "Mars/Olympus"},
        {"timezone": "../../etc/passwd"},
        {"timezone": "America"},
        {"timezone": ""},
        {"query": "   "},
        {"query": "x" * 121},
        {"provider": "vimeo"},
        [],
    ],
)
def test_an_invalid_plan_field_is_refused(body: Any) -> None:
    with pytest.raises(service.errors.InvalidRequest, match=f"^{INVALID_PLAN}$"):
        daily_plan.changed(Plan(), daily_plan.PlanChange.of(body))


def test_plan_is_merged_over_the_defaults_and_saved_trimmed(worker: DailyWorker) -> None:
    assert worker.get() == {"settings": DEFAULTS, "batches": [], "accounts": {}}
    # A stored plan with fields that no longer pass keeps the defaults for them.
    worker.state.vault.save(daily_plan.ENTRY, {"count": 40, "timezone": "Europe/Paris", "enabled": "yes"})
    assert worker.get()["settings"] == {**DEFAULTS, "timezone": "Europe/Paris"}

    reply = worker.post(
        "/api/daily/settings", {"query": "  noir films ", "count": "12", "at": "18:30", "enabled": True}
    )
    saved = {**DEFAULTS, "timezone": "Europe/Paris", "query": "noir films", "count": 12, "at": "18:30", "enabled": True}
    assert (reply.status_code, reply.json()) == (200, saved)
    reply = worker.post("/api/daily/settings", {"count": 12, "query": ""})
    assert (reply.status_code, reply.json()) == (400, {"detail": INVALID_PLAN})
    assert worker.get()["settings"] == saved


def test_the_tick_suggests_one_source_a_day_from_the_plans_local_time(worker: DailyWorker) -> None:
    assert worker.post("/api/daily/find").json() == {"detail": service.ENABLE_FIRST}
    worker.post("/api/daily/settings", PLAN)
    steps = [step.__name__ for step in worker.state.discovery_loop.steps]
    assert steps == ["discovery.automatic_scan", "daily.daily_tick"]

    worker.tick()  # 08:59 in Los Angeles
    assert worker.get()["batches"] == []
    worker.clock.advance(minutes=1)
    worker.tick()
    (batch,) = worker.get()["batches"]
    assert batch["day"] == "2026-03-02"
    assert (batch["status"], batch["message"]) == ("pending", service.REVIEW_SOURCE)
    assert batch["source"]["url"] == "https://archive.org/details/film0"
    assert len(batch["revision"]) == 32 and int(batch["revision"], 16) >= 0
    assert batch["settings"] == {**DEFAULTS, **PLAN}

    # Later ticks that day, and the next days while it stays pending, do nothing.
    for hours in (1, 24, 24):
        worker.clock.advance(hours=hours)
        worker.tick()
        assert worker.post("/api/daily/find").status_code == 200
        assert worker.get()["batches"] == [batch]
    assert len(worker.fake.requests("/advancedsearch.php")) == 1

    # Skipped, the next day's tick suggests a source not suggested before.
    assert worker.post("/api/daily/2026-03-04/skip").json() == {"detail": service.ONLY_PENDING}
    skipped = worker.post("/api/daily/2026-03-02/skip").json()
    assert (skipped["status"], skipped["message"]) == ("skipped", service.SKIPPED)
    assert worker.post("/api/daily/2026-03-02/skip").status_code == 409
    worker.tick()
    assert worker.get()["batches"][0]["day"] == "2026-03-04"
    assert worker.get()["batches"][0]["source"]["url"] == "https://archive.org/details/film1"


def test_a_failed_search_is_kept_until_a_forced_find_replaces_it(worker: DailyWorker) -> None:
    worker.post("/api/daily/settings", PLAN)
    worker.clock.advance(hours=1)
    worker.fake.archive_docs = []
    worker.tick()
    assert worker.get()["batches"][0]["message"] == service.NO_NEW_SOURCE

    worker.fake.script("GET", "/advancedsearch.php", Reply(500))
    worker.post("/api/daily/settings", {"query": "other"})
    batch = worker.suggest()
    assert batch["status"] == "error"
    assert batch["message"] == "Source service unavailable (HTTP 500). Check its connection and try later."
    worker.tick()
    assert worker.get()["batches"] == [batch]

    worker.fake.archive_docs = [{"identifier": "late", "title": "Late"}]
    retried = worker.suggest()
    assert (retried["status"], retried["source"]["url"]) == ("pending", "https://archive.org/details/late")
    assert retried["revision"] != batch["revision"]


def test_batches_left_open_by_a_closed_worker_go_to_review(worker: DailyWorker) -> None:
    closed = ("review", service.CLOSED_DURING_BATCH)
    expected = {
        "finding": closed,
        "generating": closed,
        "preparing": closed,
        **{kept: (kept, "before") for kept in ("pending", "error", "skipped", "queued", "review")},
    }
    with worker.state.db.unit() as conn:
        for n, status in enumerate(expected):
            service.tables.save(conn, {"day": f"2026-01-{n + 10}", "status": status, "message": "before"})
    service.settle_interrupted(worker.state.db)
    after = [(b["status"], b["message"]) for b in reversed(worker.get()["batches"])]
    assert after == list(expected.values())
