"""Caption files: word highlighting, line breaks, times and the file format."""

from __future__ import annotations

import pytest

from kelo_clips.media import captions
from kelo_clips.media.transcript import Word


def test_caption_events_highlight_each_word_and_strip_markup() -> None:
    words = [
        Word(9.0, 9.9, "before"),
        Word(10.0, 10.4, r"{\b1}Hello\N"),
        Word(10.5, 10.9, "big"),
        Word(11.0, 11.3, "world\u200b"),
        Word(12.0, 12.4, "again"),
    ]
    events = captions.events(words, clip_start=10.0, clip_end=12.2)
    assert events == [
        (0.0, 0.5, r"{\c&HD9F579&}b1HelloN{\c&HFFFFFF&} big world"),
        (0.5, 1.0, r"b1HelloN {\c&HD9F579&}big{\c&HFFFFFF&} world"),
        (1.0, pytest.approx(1.45), r"b1HelloN big {\c&HD9F579&}world{\c&HFFFFFF&}"),
        # a new line after a pause over 0.55 s, cut at the clip's end
        (pytest.approx(2.0), pytest.approx(2.2), r"{\c&HD9F579&}again{\c&HFFFFFF&}"),
    ]


def test_caption_lines_break_on_words_and_length() -> None:
    five = [Word(i * 0.3, i * 0.3 + 0.2, "ab") for i in range(7)]
    assert [len(line) for line in captions.caption_lines(five, 0, 10)] == [5, 2]
    long_words = [
        Word(i * 0.3, i * 0.3 + 0.2, w) for i, w in enumerate(["extraordinarily", "complicated", "sentence", "here"])
    ]
    assert [len(line) for line in captions.caption_lines(long_words, 0, 10)] == [3, 1]


@pytest.mark.parametrize(
    "seconds,text", [(0, "0:00:00.00"), (61.005, "0:01:01.00"), (3725.456, "1:02:05.46"), (1.999, "0:00:02.00")]
)
def test_caption_times(seconds: float, text: str) -> None:
    assert captions.ass_time(seconds) == text


def test_caption_file_is_utf8_with_bom(tmp_path) -> None:
    path = tmp_path / "clip_01.ass"
    captions.write_ass(path, [Word(0.1, 0.5, "café")], 0, 5)
    raw = path.read_bytes()
    assert raw.startswith(b"\xef\xbb\xbf[Script Info]")
    assert "Style: Pop,Arial,62,&H00FFFFFF,&H0000FFFF,&H00141414,&H9B000000,-1," in raw.decode("utf-8-sig")
    assert raw.decode("utf-8-sig").endswith(
        r"Dialogue: 0,0:00:00.10,0:00:00.65,Pop,,0,0,0,,{\c&HD9F579&}café{\c&HFFFFFF&}" + "\n"
    )
