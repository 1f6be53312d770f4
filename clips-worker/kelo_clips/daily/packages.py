"""What daily clips need of the publishing packages: the shared batch flag,
a batch build, its child packages, and submission of many at once."""

from __future__ import annotations

from typing import Any, Protocol, runtime_checkable

from kelo_clips.core.context import WorkerContext


class BatchFlag(Protocol):
    def try_set(self) -> bool: ...

    def clear(self) -> None: ...

    def is_set(self) -> bool: ...


@runtime_checkable
class BatchPackages(Protocol):
    @property
    def batch_flag(self) -> BatchFlag: ...

    def build_batch(self, key: str, clips: list[dict[str, Any]], timezone: str) -> dict[str, Any]: ...

    def state(self, key: str) -> dict[str, Any] | None: ...

    def save(self, state: dict[str, Any]) -> None: ...

    def children(self, key: str) -> list[dict[str, Any]]: ...

    def submit_many(self, keys: list[str], consent: bool, tiktok_public: bool) -> list[dict[str, Any]]: ...

    def mark_queued(self, key: str) -> None: ...


def packages_of(context: WorkerContext) -> BatchPackages | None:
    """The worker's packages service, when it has one."""
    for service in context.services.values():
        if isinstance(service, BatchPackages):
            return service
    return None
