"""Which file a delivery sends.

A posting queued from a reviewed publishing package must send exactly the
export the person reviewed, with its cover time; any other posting sends
its clip. `DeliveryExports` is how the queue asks: the review domain
answers for the postings it queued and cleans up exports whose clip is
gone. Until it is present, `ClipsOnly` stands in its place: no posting has
an export, and there is nothing to clean up.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Protocol


@dataclass(frozen=True)
class DeliveryFile:
    path: Path
    cover_ms: int | None = None


class DeliveryExports(Protocol):
    def delivery_file(self, posting: Mapping[str, Any]) -> DeliveryFile | None:
        """The reviewed export of this posting, None when it has none (then
        its clip is sent). Raises a DomainError when the export may not be
        sent (missing, changed); the posting then needs review."""
        ...

    def clean_up(self) -> None:
        """Remove exports that no delivery will send any more."""
        ...


class ClipsOnly:
    def delivery_file(self, posting: Mapping[str, Any]) -> DeliveryFile | None:
        return None

    def clean_up(self) -> None:
        return None
