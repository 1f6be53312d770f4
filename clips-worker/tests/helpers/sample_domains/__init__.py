"""A package of made-up domains for the tests of domain discovery.

Their loop steps append "domain: what" to `ran` with the context they were given.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

ran: list[tuple[str, Any]] = []


def record(text: str) -> Callable[[Any], None]:
    def step(context: Any) -> None:
        ran.append((text, context))

    step.__name__ = text.replace(" ", "_")
    return step
