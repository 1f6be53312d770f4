"""Whether the installed fonts can show a caption's words.

Captions are drawn by libass, which takes each glyph from the caption font or,
when that font lacks it, from any installed font that has it (through
fontconfig). A letter that no installed font has comes out as an empty box,
so the text is checked against the union of every font's characters, as
fontconfig lists them.
"""

from __future__ import annotations

import bisect
import logging
import subprocess
import unicodedata
from collections.abc import Iterable

log = logging.getLogger(__name__)

LIST_TIME_LIMIT_SECONDS = 30
CJK_FONT_PACKAGE = "fonts-noto-cjk"


class Coverage:
    """The characters that some installed font has, as sorted ranges."""

    def __init__(self, ranges: Iterable[tuple[int, int]]) -> None:
        merged: list[tuple[int, int]] = []
        for low, high in sorted(ranges):
            if merged and low <= merged[-1][1] + 1:
                merged[-1] = (merged[-1][0], max(merged[-1][1], high))
            else:
                merged.append((low, high))
        self._lows = [low for low, _ in merged]
        self._highs = [high for _, high in merged]

    @classmethod
    def parse(cls, charsets: str) -> Coverage:
        """Reads fontconfig charsets: hexadecimal code points and ranges ("20-7e a0")."""
        ranges = []
        for item in charsets.split():
            low, _, high = item.partition("-")
            try:
                ranges.append((int(low, 16), int(high or low, 16)))
            except ValueError:
                continue
        return cls(ranges)

    def covers(self, code_point: int) -> bool:
        i = bisect.bisect_right(self._lows, code_point) - 1
        return i >= 0 and code_point <= self._highs[i]


def installed_coverage() -> Coverage | None:
    """What the installed fonts cover, or None when fontconfig cannot be asked."""
    try:
        done = subprocess.run(
            ["fc-list", "--format", "%{charset}\n"],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=LIST_TIME_LIMIT_SECONDS,
            check=False,
        )
    except (OSError, subprocess.TimeoutExpired) as exc:
        log.warning("could not list the installed fonts: %s", exc)
        return None
    if done.returncode != 0:
        log.warning("could not list the installed fonts: fc-list exited with %s", done.returncode)
        return None
    return Coverage.parse(done.stdout.decode("ascii", errors="replace"))


def _in(code_point: int, *ranges: tuple[int, int]) -> bool:
    return any(low <= code_point <= high for low, high in ranges)


def _is_kana(cp: int) -> bool:
    return _in(cp, (0x3040, 0x30FF), (0x31F0, 0x31FF), (0xFF66, 0xFF9F), (0x1B000, 0x1B16F))


def _is_hangul(cp: int) -> bool:
    return _in(cp, (0x1100, 0x11FF), (0x3130, 0x318F), (0xA960, 0xA97F), (0xAC00, 0xD7FF))


def _is_han(cp: int) -> bool:
    return _in(cp, (0x2E80, 0x2FDF), (0x3400, 0x4DBF), (0x4E00, 0x9FFF), (0xF900, 0xFAFF), (0x20000, 0x3FFFF))


def script_name(char: str, text: str) -> str:
    """The script a letter is written in, as a reader would name it; Chinese
    characters count as Japanese or Korean in text that also holds kana or
    Hangul."""
    cp = ord(char)
    if _is_kana(cp):
        return "Japanese"
    if _is_hangul(cp):
        return "Korean"
    if _is_han(cp):
        if any(_is_kana(ord(c)) for c in text):
            return "Japanese"
        if any(_is_hangul(ord(c)) for c in text):
            return "Korean"
        return "Chinese"
    words = unicodedata.name(char, "").split()
    while words and words[0] in ("FULLWIDTH", "HALFWIDTH", "SMALL", "CAPITAL", "MODIFIER"):
        words = words[1:]
    return words[0].title() if words else f"U+{cp:04X}"


def missing_scripts(text: str, coverage: Coverage) -> list[str]:
    """The scripts of the letters in text that no installed font has, in order of appearance."""
    found: list[str] = []
    for char in dict.fromkeys(text):
        if not unicodedata.category(char).startswith("L") or coverage.covers(ord(char)):
            continue
        name = script_name(char, text)
        if name not in found:
            found.append(name)
    return found


def _joined(names: list[str]) -> str:
    return names[0] if len(names) == 1 else ", ".join(names[:-1]) + " and " + names[-1]


def caption_warning(text: str, coverage: Coverage | None = None) -> str:
    """A sentence for the user when the captions hold letters that no font can show, else ""."""
    coverage = coverage if coverage is not None else installed_coverage()
    if coverage is None:
        return ""
    names = missing_scripts(text, coverage)
    if not names:
        return ""
    return (
        f"No installed font has the {_joined(names)} letters of these captions, so they show as empty boxes. "
        f"Install a font for them ({CJK_FONT_PACKAGE} covers Chinese, Japanese and Korean), then make the clips again."
    )
