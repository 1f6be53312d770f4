"""Whether caption text can be shown by the installed fonts."""

from __future__ import annotations

from pathlib import Path

import pytest

from kelo_clips.media import fonts
from kelo_clips.media.fonts import Coverage

# Latin, Greek and Cyrillic, as a font without any Asian script has them.
WESTERN = Coverage.parse("20-7e a0-17f 370-3ff 400-4ff")


@pytest.mark.parametrize(
    "text,missing",
    [
        ("Wait for the payoff, 100% honest!", []),
        ("Ελληνικά и кириллица", []),
        ("こんにちは 世界", ["Japanese"]),  # kanji in Japanese text count as Japanese
        ("你好 世界", ["Chinese"]),
        ("안녕 세계 世界", ["Korean"]),
        ("ＡＢＣ ｶﾀｶﾅ", ["Latin", "Japanese"]),  # full- and half-width forms
        ("สวัสดี hello مرحبا", ["Thai", "Arabic"]),
        ("great 🎉 ❤️ ✓", []),  # symbols are not letters
        ("", []),
    ],
)
def test_missing_scripts(text: str, missing: list[str]) -> None:
    assert fonts.missing_scripts(text, WESTERN) == missing


def test_coverage_merges_ranges_and_skips_noise() -> None:
    coverage = Coverage.parse("41-5a 5b-60 zz 3040-309f 3042")
    assert [coverage.covers(cp) for cp in (0x40, 0x41, 0x60, 0x61, 0x3040, 0x3042, 0x309F, 0x30A0)] == [
        False,
        True,
        True,
        False,
        True,
        True,
        True,
        False,
    ]


def test_the_warning_names_every_missing_script() -> None:
    assert fonts.caption_warning("plain words", WESTERN) == ""
    assert fonts.caption_warning("日本語 と 한국어", WESTERN) == (
        "No installed font has the Japanese and Korean letters of these captions, so they show as empty boxes. "
        "Install a font for them (fonts-noto-cjk covers Chinese, Japanese and Korean), then make the clips again."
    )


def western_only(folder: Path) -> Path:
    """A fontconfig setup that knows only the Latin caption fonts."""
    config = folder / "fonts.conf"
    config.write_text(
        '<?xml version="1.0"?>\n<!DOCTYPE fontconfig SYSTEM "fonts.dtd">\n<fontconfig>\n'
        "  <dir>/usr/share/fonts/truetype/liberation2</dir>\n"
        f"  <cachedir>{folder / 'cache'}</cachedir>\n</fontconfig>\n"
    )
    return config


def test_installed_fonts_are_asked(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    japanese = "字幕 の テスト"
    assert fonts.caption_warning(japanese) == ""  # the CJK font is installed
    monkeypatch.setenv("FONTCONFIG_FILE", str(western_only(tmp_path)))
    assert fonts.missing_scripts(japanese, fonts.installed_coverage()) == ["Japanese"]
    monkeypatch.setenv("PATH", str(tmp_path))  # no fontconfig tools: nothing to say
    assert fonts.installed_coverage() is None and fonts.caption_warning(japanese) == ""
