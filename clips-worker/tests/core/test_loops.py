"""The background loops and the steps the domains offer them."""

from __future__ import annotations

import logging

import pytest

import sample_domains
from kelo_clips.core.domains import offers
from kelo_clips.core.loops import BackgroundLoop, LoopStep, assemble


def test_a_failing_step_does_not_stop_the_others(caplog: pytest.LogCaptureFixture) -> None:
    ran: list[str] = []
    loop = BackgroundLoop("discovery", 60)

    def scan() -> None:
        raise RuntimeError("scan broke")

    loop.steps += [scan, lambda: ran.append("daily")]
    with caplog.at_level(logging.ERROR, logger="kelo.clips"):
        loop.run_once()
        loop.run_once()
    assert ran == ["daily", "daily"]
    assert "scan broke" in caplog.text


def test_steps_come_from_the_domains_in_their_declared_order() -> None:
    offered = [(domain, step) for domain, module in offers(sample_domains, "loop") for step in module.STEPS]
    assert [domain for domain, _ in offered] == ["alpha", "alpha", "beta"]  # gamma offers none
    context = object()
    loops = assemble(offered, context)  # type: ignore[arg-type]
    assert list(loops) == ["discovery", "publishing"]
    assert (loops["discovery"].interval, loops["publishing"].interval) == (60.0, 12.0)
    sample_domains.ran.clear()
    loops["discovery"].run_once()
    loops["publishing"].run_once()
    assert sample_domains.ran == [("beta scan", context), ("alpha tick", context), ("alpha deliver", context)]


@pytest.mark.parametrize(
    "steps,error",
    [
        ([("a", LoopStep("nightly", 1, print))], "a offers a step for the unknown loop 'nightly'"),
        (
            [("a", LoopStep("discovery", 5, print)), ("b", LoopStep("discovery", 5, print))],
            "b and a both take place 5 in the discovery loop",
        ),
    ],
)
def test_a_loop_step_must_name_a_loop_and_a_free_place(steps: list, error: str) -> None:
    with pytest.raises(ValueError, match=f"^{error}$"):
        assemble(steps, object())  # type: ignore[arg-type]
