"""POST /api/open-external: checked links go to xdg-open as one argument.

A recording stand-in for xdg-open sits first on KELO's search path.
"""

from __future__ import annotations

import os
from collections.abc import Iterator
from pathlib import Path

import pytest

from kelo_harness import Kelo

STAND_IN = """#!/bin/sh
# Records its arguments, one per line after their count, and ends with the
# exit code the test asks for.
{ echo "$#"; for a in "$@"; do echo "$a"; done; } >> "$XDG_OPEN_LOG"
exit "${XDG_OPEN_EXIT:-0}"
"""


class Opener:
    def __init__(self, base: Path) -> None:
        self.bin = base / "bin"
        self.bin.mkdir()
        script = self.bin / "xdg-open"
        script.write_text(STAND_IN)
        script.chmod(0o755)
        self.log = base / "xdg-open.log"

    def env(self, exit_code: int = 0) -> dict[str, str]:
        return {
            "PATH": f"{self.bin}:{os.environ['PATH']}",
            "XDG_OPEN_LOG": str(self.log),
            "XDG_OPEN_EXIT": str(exit_code),
        }

    def calls(self) -> list[list[str]]:
        if not self.log.exists():
            return []
        lines = self.log.read_text().splitlines()
        out = []
        while lines:
            n = int(lines.pop(0))
            out.append(lines[:n])
            del lines[:n]
        return out


@pytest.fixture
def opener(tmp_path: Path) -> Opener:
    return Opener(tmp_path)


@pytest.fixture
def kelo_with_opener(opener: Opener, tmp_path: Path) -> Iterator[Kelo]:
    with Kelo(data_dir=tmp_path / "data", env=opener.env()) as k:
        yield k


def open_link(k: Kelo, url: object):
    return k.post("/api/open-external", json={"url": url})


def test_opens_exactly_the_normalised_address(kelo_with_opener: Kelo, opener: Opener) -> None:
    r = open_link(kelo_with_opener, "HTTPS://Example.COM/a b?q=1#top")
    assert (r.status_code, r.json()) == (200, {"opened": True})
    # Shell syntax stays inert text inside the one argument.
    r = open_link(kelo_with_opener, "https://example.com/$(id);`id`&x=1 'y'")
    assert r.status_code == 200
    assert opener.calls() == [["https://example.com/a%20b?q=1#top"], ["https://example.com/$(id);%60id%60&x=1%20'y'"]]


@pytest.mark.parametrize(
    "url,error",
    [
        ("http://127.0.0.1:48791/", "Local application links stay inside KELO."),
        ("http://[::ffff:192.168.1.10]/", "Local application links stay inside KELO."),
        ("file:///etc/passwd", "Only web links can open outside KELO."),
        ("https://user@example.com/", "Only web links can open outside KELO."),
        ("https://example.com/\nx", "Invalid link."),
    ],
)
def test_refused_links_never_reach_the_opener(kelo_with_opener: Kelo, opener: Opener, url: str, error: str) -> None:
    r = open_link(kelo_with_opener, url)
    assert (r.status_code, r.json()) == (400, {"error": error})
    assert opener.calls() == []


def test_bad_bodies_are_refused(kelo_with_opener: Kelo, opener: Opener) -> None:
    r = open_link(kelo_with_opener, 42)
    assert (r.status_code, r.json()) == (400, {"error": "Invalid request data"})
    r = kelo_with_opener.post("/api/open-external", data="{not json")
    assert (r.status_code, r.json()) == (400, {"error": "Invalid request data"})
    assert opener.calls() == []


def test_opener_failure_is_reported(opener: Opener, tmp_path: Path) -> None:
    with Kelo(data_dir=tmp_path / "data", env=opener.env(exit_code=4)) as k:
        r = open_link(k, "https://example.com/")
        assert (r.status_code, r.json()) == (503, {"error": "Could not open the link in your browser."})
        assert opener.calls() == [["https://example.com/"]]
        assert "Linux could not open the web link (4)" in k.stderr()
