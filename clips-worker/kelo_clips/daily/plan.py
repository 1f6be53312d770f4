"""The daily plan: what to look for, how many clips, and when.

The plan lives in the vault; what is stored is read merged over the
defaults, a stored field that does not pass its rule counting as absent.
"""

from __future__ import annotations

import re
from collections.abc import Mapping
from dataclasses import asdict, dataclass
from typing import Any
from zoneinfo import ZoneInfo, ZoneInfoNotFoundError

from kelo_clips.core import errors
from kelo_clips.discovery.service import PROVIDERS, QUERY_LIMIT

ENTRY = "daily_clips"
MOST_CLIPS = 12
TIME = re.compile(r"(?:[01][0-9]|2[0-3]):[0-5][0-9]")
ZONE_NAME_LIMIT = 64

INVALID_PLAN = "Choose 1–12 clips, a topic, a valid local time and time zone."


@dataclass(frozen=True)
class Plan:
    enabled: bool = False
    count: int = 10
    at: str = "09:00"
    timezone: str = "America/Los_Angeles"
    query: str = "storytelling"
    provider: str = "youtube"

    def view(self) -> dict[str, Any]:
        return asdict(self)

    @property
    def zone(self) -> ZoneInfo:
        return ZoneInfo(self.timezone)


class _Invalid(Exception):
    pass


def _count(value: Any) -> int:
    if isinstance(value, bool):
        raise _Invalid
    if isinstance(value, float) and value.is_integer():
        value = int(value)
    elif isinstance(value, str) and value.strip().isdigit():
        value = int(value.strip())
    if not isinstance(value, int) or not 1 <= value <= MOST_CLIPS:
        raise _Invalid
    return value


def _at(value: Any) -> str:
    if not isinstance(value, str) or TIME.fullmatch(value) is None:
        raise _Invalid
    return value


def _timezone(value: Any) -> str:
    if not isinstance(value, str) or not 0 < len(value) <= ZONE_NAME_LIMIT:
        raise _Invalid
    try:
        ZoneInfo(value)
    except (ZoneInfoNotFoundError, ValueError, OSError):
        raise _Invalid from None
    return value


def _query(value: Any) -> str:
    text = value.strip() if isinstance(value, str) else ""
    if not 1 <= len(text) <= QUERY_LIMIT:
        raise _Invalid
    return text


def _provider(value: Any) -> str:
    if value not in PROVIDERS:
        raise _Invalid
    return str(value)


RULES = {"count": _count, "at": _at, "timezone": _timezone, "query": _query, "provider": _provider}


def stored(value: Any) -> Plan:
    """The stored plan merged over the defaults."""
    saved = value if isinstance(value, Mapping) else {}
    fields: dict[str, Any] = {"enabled": saved.get("enabled") is True}
    for name, rule in RULES.items():
        if name in saved:
            try:
                fields[name] = rule(saved[name])
            except _Invalid:
                pass
    return Plan(**fields)


@dataclass(frozen=True)
class PlanChange:
    """The plan fields a person changed, each one past its rule."""

    fields: Mapping[str, Any]

    @classmethod
    def of(cls, body: Any) -> PlanChange:
        if not isinstance(body, Mapping):
            raise errors.InvalidRequest(INVALID_PLAN)
        fields: dict[str, Any] = {}
        if "enabled" in body:
            fields["enabled"] = body["enabled"] is True
        try:
            for name, rule in RULES.items():
                if name in body:
                    fields[name] = rule(body[name])
        except _Invalid:
            raise errors.InvalidRequest(INVALID_PLAN) from None
        return cls(fields)


def changed(current: Plan, change: PlanChange) -> Plan:
    """`current` with the fields the person changed."""
    return Plan(**{**current.view(), **change.fields})
