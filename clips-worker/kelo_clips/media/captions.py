"""Word-highlighted caption files (ASS) for rendered clips.

Words are grouped into short lines; every word gets its own event that shows
the whole line with that word in mint. Transcript text is stripped of the
characters that ASS treats as markup, so spoken words can never become
subtitle commands.
"""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

from kelo_clips.media.transcript import Word

LINE_MAX_WORDS = 5
LINE_MAX_PAUSE = 0.55
LINE_MAX_CHARS = 32
LAST_WORD_TAIL = 0.15
HIGHLIGHT = r"{\c&HD9F579&}"
PLAIN = r"{\c&HFFFFFF&}"

HEADER = """[Script Info]
ScriptType: v4.00+
PlayResX: 720
PlayResY: 1280
ScaledBorderAndShadow: yes

[V4+ Styles]
Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding
Style: Pop,Arial,62,&H00FFFFFF,&H0000FFFF,&H00141414,&H9B000000,-1,0,0,0,100,100,0,0,1,5,1,2,52,52,260,1

[Events]
Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text
"""

_MARKUP = str.maketrans("", "", "\\{}\r\n\u200b")


@dataclass(frozen=True)
class _Spoken:
    start: float
    end: float
    text: str


def clean_word(text: str) -> str:
    return text.translate(_MARKUP).strip()


def ass_time(seconds: float) -> str:
    centis = max(0, round(seconds * 100))
    hours, rest = divmod(centis, 360000)
    minutes, rest = divmod(rest, 6000)
    secs, centis = divmod(rest, 100)
    return f"{hours}:{minutes:02d}:{secs:02d}.{centis:02d}"


def caption_lines(words: list[Word], clip_start: float, clip_end: float) -> list[list[_Spoken]]:
    lines: list[list[_Spoken]] = []
    line: list[_Spoken] = []
    for word in words:
        if not (word.end > clip_start and word.start < clip_end):
            continue
        text = clean_word(word.word)
        if not text:
            continue
        spoken = _Spoken(word.start, word.end, text)
        if line and (
            len(line) >= LINE_MAX_WORDS
            or round(spoken.start - line[-1].end, 6) > LINE_MAX_PAUSE
            or len(" ".join(w.text for w in line)) > LINE_MAX_CHARS
        ):
            lines.append(line)
            line = []
        line.append(spoken)
    if line:
        lines.append(line)
    return lines


def caption_text(words: list[Word], clip_start: float, clip_end: float) -> str:
    """Every word the clip's captions show, joined by spaces."""
    return " ".join(w.text for line in caption_lines(words, clip_start, clip_end) for w in line)


def events(words: list[Word], clip_start: float, clip_end: float) -> list[tuple[float, float, str]]:
    length = clip_end - clip_start
    out: list[tuple[float, float, str]] = []
    for line in caption_lines(words, clip_start, clip_end):
        for index, word in enumerate(line):
            begin = max(0.0, word.start - clip_start)
            finish = line[index + 1].start if index + 1 < len(line) else word.end + LAST_WORD_TAIL
            finish = min(length, finish - clip_start)
            if round(finish * 100) <= round(begin * 100):
                continue
            shown = " ".join(f"{HIGHLIGHT}{w.text}{PLAIN}" if i == index else w.text for i, w in enumerate(line))
            out.append((begin, finish, shown))
    return out


def write_ass(path: Path, words: list[Word], clip_start: float, clip_end: float) -> None:
    lines = [HEADER]
    for begin, finish, text in events(words, clip_start, clip_end):
        lines.append(f"Dialogue: 0,{ass_time(begin)},{ass_time(finish)},Pop,,0,0,0,,{text}\n")
    path.write_text("".join(lines), encoding="utf-8-sig")
