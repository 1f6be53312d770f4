"""The account history behind posting times: which accounts have one, and how long it is kept."""

from __future__ import annotations

from pathlib import Path
from typing import Any

from kelo_clips.accounts.service import Identity
from kelo_clips.core import errors
from kelo_clips.core.db import Database
from kelo_clips.core.settings import DataPaths
from kelo_clips.post_copy.service import PostCopy


class Accounts:
    def __init__(self) -> None:
        self.identities = {
            "youtube": Identity(True, "Channel", "UC1"),
            "instagram": Identity(True, "Instagram Professional: 7", ""),
            "facebook": Identity(True, "Page", "9"),
        }

    def identity(self, platform: str) -> Identity:
        return self.identities.get(platform, Identity(False))


def test_history_is_read_for_known_accounts_and_kept_fifteen_minutes(tmp_path: Path) -> None:
    reads: list[str] = []
    answers: list[Any] = [{"videos": ["first"]}, errors.UpstreamFailure("down"), {"videos": ["third"]}]

    def read(platform: str) -> dict[str, Any]:
        reads.append(platform)
        answer = answers.pop(0)
        if isinstance(answer, Exception):
            raise answer
        return answer

    clock = [1000.0]
    paths = DataPaths(tmp_path, tmp_path / "w", tmp_path / "o", tmp_path / "l")
    accounts = Accounts()
    service = PostCopy(Database(tmp_path / "db"), paths, accounts, ticks=lambda: clock[0], history=read)  # type: ignore[arg-type]
    assert service.history("youtube") == {"videos": ["first"]}
    clock[0] += 899
    assert service.history("youtube") == {"videos": ["first"]} and reads == ["youtube"]
    clock[0] += 1
    assert service.history("youtube") is None  # a failed read is no history, and is not kept
    assert service.history("youtube") == {"videos": ["third"]}
    # Another connected account is another history.
    accounts.identities["youtube"] = Identity(True, "Other", "UC2")
    answers.append({"videos": ["other"]})
    assert service.history("youtube") == {"videos": ["other"]}
    # Instagram without a user id, Facebook and TikTok have none.
    assert [service.history(p) for p in ("instagram", "facebook", "tiktok")] == [None, None, None]
    assert reads == ["youtube"] * 4
