"""Approving the day's suggestion and the batch it authorises: the source job,
the clips, the packages, the re-timed posts and where a batch stops."""

from __future__ import annotations

import os
from collections.abc import Callable
from datetime import UTC, datetime, timedelta
from typing import Any

import pytest

from daily_worker import ACCOUNTS, PLAN, DailyWorker
from kelo_clips.core import errors
from kelo_clips.daily import plan as daily_plan
from kelo_clips.daily import service
from kelo_clips.discovery.service import CONNECT_OPENAI

NINE_IN_LOS_ANGELES = datetime(2026, 3, 2, 17, 0, tzinfo=UTC)


@pytest.fixture
def suggested(worker: DailyWorker) -> dict[str, Any]:
    """Today's pending suggestion, with YouTube and Instagram connected."""
    worker.clock.moment = NINE_IN_LOS_ANGELES
    worker.post("/api/daily/settings", PLAN)
    worker.connect(ACCOUNTS)
    return worker.suggest()


def restart_active(worker: DailyWorker) -> bool:
    return worker.live.get("/api/restart-status").json()["active"]


def hold_the_daily_lock(worker: DailyWorker) -> None:
    assert worker.daily._lock.acquire(blocking=False)


def without_openai_key(_worker: DailyWorker) -> None:
    # The worker fixture set the key through monkeypatch, which restores it.
    os.environ.pop("OPENAI_API_KEY")


def disconnect_everything(worker: DailyWorker) -> None:
    for platform in ACCOUNTS:
        worker.state.vault.delete(platform)


@pytest.mark.parametrize(
    ("prepare", "changes", "status", "detail"),
    [
        (None, {"authorized": False}, 400, service.CONFIRM_BATCH),
        (None, {"publish": "true"}, 400, service.CONFIRM_BATCH),
        (hold_the_daily_lock, {}, 409, service.BUSY),
        (None, {"revision": "0" * 32}, 409, service.SUGGESTION_CHANGED),
        (lambda w: w.connect({"facebook": "A Page"}), {}, 409, service.ACCOUNTS_CHANGED),
        (None, {"accounts": {"youtube": "Clip Channel"}}, 409, service.ACCOUNTS_CHANGED),
        (
            lambda w: w.connect({"tiktok": "TikTok: 1"}),
            {"accounts": {**ACCOUNTS, "tiktok": "TikTok: 1"}},
            400,
            service.NO_TIKTOK,
        ),
        (disconnect_everything, {"accounts": {}}, 409, service.ACCOUNTS_CHANGED),
        (without_openai_key, {}, 503, CONNECT_OPENAI),
    ],
)
def test_approval_refusals_leave_the_suggestion_pending(
    worker: DailyWorker,
    suggested: dict[str, Any],
    prepare: Callable[[DailyWorker], Any] | None,
    changes: dict[str, Any],
    status: int,
    detail: str,
) -> None:
    if prepare is not None:
        prepare(worker)
    reply = worker.approve(suggested, **changes)
    assert (reply.status_code, reply.json()) == (status, {"detail": detail})
    assert worker.batch(suggested["day"]) == suggested
    assert worker.state.jobs.summaries() == [] and not worker.daily.active


def test_two_platforms_and_ten_clips_give_twenty_spaced_postings(
    worker: DailyWorker, suggested: dict[str, Any]
) -> None:
    # A YouTube post already planned 30 minutes from now keeps its place.
    taken = NINE_IN_LOS_ANGELES + timedelta(minutes=30)
    with worker.state.db.unit() as conn:
        conn.execute(
            "INSERT INTO postings (id, job_id, filename, platform, title, caption, visibility, scheduled_at, status,"
            " created_at) VALUES ('p1', 'j', 'clip_01.mp4', 'youtube', 't', 'c', 'public', ?, 'approved', ?)",
            (taken.isoformat(), taken.isoformat()),
        )

    reply = worker.approve(suggested)
    assert reply.status_code == 200, reply.text
    approved = reply.json()
    assert approved["status"] == "generating"
    assert approved["message"] == "Source approved. Creating up to 10 clips per connected account."
    assert approved["accounts"] == ACCOUNTS and approved["approved_at"] == "2026-03-02T17:00:00+00:00"
    assert worker.live.get(f"/api/jobs/{approved['job_id']}").json()["status"] == "processing"
    assert restart_active(worker)
    assert worker.approve(suggested).json() == {"detail": service.SUGGESTION_CHANGED}

    batch = worker.settled(suggested["day"])
    assert batch["status"] == "queued", batch
    assert batch["message"] == (
        "10 of 10 requested clips queued to each of 2 accounts. "
        "Existing queue and 90-minute spacing may carry posts into later days."
    )
    assert batch["actual_clips"] == 10 and not restart_active(worker)
    (request,) = worker.pipeline.requests
    assert (request.count, request.minimum, request.maximum) == (10, 20, 60)

    packages = worker.packages
    ((keys, consent),) = packages.submitted
    assert (len(keys), consent) == (10, True)
    assert packages.states[batch["package_id"]]["status"] == "queued"
    assert packages.states[batch["package_id"]]["timezone"] == "America/Los_Angeles"
    children = [packages.states[k] for k in keys]
    assert [c["filename"] for c in children] == [f"clip_{n:02d}.mp4" for n in range(1, 11)]
    assert all(c["created"] > 0 for c in children)

    assert len(batch["posts"]) == 20
    for platform, first in (
        ("instagram", NINE_IN_LOS_ANGELES + timedelta(minutes=5)),
        ("youtube", taken + timedelta(minutes=90)),
    ):
        times = [p["scheduled_at"] for c in children for p in c["posts"] if p["platform"] == platform]
        assert times == [(first + timedelta(minutes=90 * n)).isoformat() for n in range(10)]
        assert [p["scheduled_at"] for p in batch["posts"] if p["platform"] == platform] == times


def disable_the_plan(worker: DailyWorker) -> None:
    worker.daily.save_plan(daily_plan.PlanChange.of({"enabled": False}))


def refuse_submission(worker: DailyWorker) -> None:
    def refuse(*_args: Any) -> list[dict[str, Any]]:
        raise errors.Conflict("This review expired. Reopen publishing to refresh the times.")

    worker.packages.submit_many = refuse  # type: ignore[method-assign]


@pytest.mark.parametrize(
    ("after_approval", "during_build", "message"),
    [
        (lambda w: setattr(w.pipeline, "failure", "No speech found."), None, "No speech found."),
        (lambda w: setattr(w.pipeline, "clips", 0), None, service.NO_USABLE_CLIPS),
        (lambda w: w.connect({"facebook": "A Page"}), None, service.ACCOUNTS_CHANGED_BEFORE),
        (lambda w: w.packages.batch_flag.try_set(), None, service.BATCH_OPEN),
        (lambda w: setattr(w.packages, "outcome", {"status": "error", "message": "Clip 2: No."}), None, "Clip 2: No."),
        (lambda w: setattr(w.packages, "outcome", {"status": "error"}), None, service.PREPARATION_FAILED),
        (None, lambda w: w.connect({"facebook": "A Page"}), service.ACCOUNTS_CHANGED_AFTER),
        (None, disable_the_plan, service.PLAN_DISABLED),
        (None, lambda w: service.settle_interrupted(w.state.db), service.PAUSED),
        (None, lambda w: refuse_submission(w), "This review expired. Reopen publishing to refresh the times."),
        (None, lambda _w: 1 / 0, service.NOT_FINISHED),
    ],
)
def test_a_batch_that_cannot_finish_stops_for_review_and_queues_nothing(
    worker: DailyWorker,
    suggested: dict[str, Any],
    after_approval: Callable[[DailyWorker], Any] | None,
    during_build: Callable[[DailyWorker], Any] | None,
    message: str,
) -> None:
    if during_build is not None:
        worker.packages.during_build = lambda: during_build(worker)
    approved = worker.approve(suggested).json()
    if after_approval is not None:
        after_approval(worker)
    batch = worker.settled(suggested["day"])
    assert (batch["status"], batch["message"]) == ("review", message)
    assert batch["job_id"] == approved["job_id"]
    assert "posts" not in batch and not worker.daily.active
    if message != service.BATCH_OPEN:
        assert not worker.packages.batch_flag.is_set()
    if message == service.PLAN_DISABLED:
        (job,) = worker.live.get("/api/library").json()
        assert job["id"] == approved["job_id"] and len(job["clips"]) == 12
    # Nothing starts again by itself.
    worker.tick()
    assert worker.get()["batches"] == [batch]
