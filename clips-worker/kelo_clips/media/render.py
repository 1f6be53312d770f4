"""Vertical exports of a clip, a picture or a loop.

`media_info` reads what a source is, `preview_frames` pulls a few small
frames for a model to look at, `caption_file` writes a one-line centred
caption (ASS) and `render` makes a 1080 x 1920 MP4 with that caption burnt
in, source or given audio, and a JPEG cover beside it.
"""

from __future__ import annotations

import base64
import json
import math
import re
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from kelo_clips.core.errors import InvalidRequest
from kelo_clips.media import tools as media_tools
from kelo_clips.media.captions import ass_time, clean_word

NOT_PLAYABLE = "Choose a playable image, GIF or video."
LINE_TOO_LONG = "The meme line is too long to read. Try another version."

WIDTH = 1080
HEIGHT = 1920
CLASSIC_BOX = (1080, 1350)
CLASSIC_TOP = 450
MIN_LENGTH = 4.0
MAX_LENGTH = 180.0
PREVIEW_WIDTH = 384
CAPTION_MAX_CHARS = 180
CAPTION_MAX_LINES = 5
HOOK_SECONDS = 1.6
MUSIC_FADE_IN = 0.12
MUSIC_FADE_OUT = 0.25
SILENCE = "anullsrc=r=48000:cl=stereo"

# Demuxers that read a single picture; anything else is a moving source.
_STILL_FORMATS = {"image2", "png_pipe", "jpeg_pipe", "webp_pipe", "bmp_pipe", "tiff_pipe"}

_STYLE_FIELDS = (
    "Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
    "MarginL, MarginR, MarginV, Encoding"
)
_MEME_STYLE = (
    "Meme,Arial,{size},{primary},&H00FFFFFF,&H00101010,&H80000000,-1,0,0,0,100,100,0,0,{border},{outline},0,5,50,50,0,1"
)
CAPTION_HEADER = (
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 720\nPlayResY: 1280\nScaledBorderAndShadow: yes\n\n"
    f"[V4+ Styles]\nFormat: {_STYLE_FIELDS}\nStyle: {_MEME_STYLE}\n\n"
    "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
)


@dataclass(frozen=True)
class MediaInfo:
    duration: float
    width: int
    height: int
    has_audio: bool
    still: bool


@dataclass(frozen=True)
class PreviewFrame:
    path: Path
    seconds: float
    data_url: str


@dataclass(frozen=True)
class RenderOptions:
    text: str = ""
    start: float = 0.0
    length: float = 7.0
    layout: str = "reaction"
    music: Path | None = None
    hook: bool = False
    cover_time: float = 0.2


def _number(value: Any) -> float:
    try:
        number = float(value)
    except (TypeError, ValueError):
        return 0.0
    return number if math.isfinite(number) and number > 0 else 0.0


def media_info(path: Path) -> MediaInfo:
    """What the source holds; a file without a picture is refused."""
    try:
        result = media_tools.run_tool(
            ["ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", str(path)]
        )
        data = json.loads(result.stdout or "{}")
    except (media_tools.MediaToolError, json.JSONDecodeError):
        raise InvalidRequest(NOT_PLAYABLE) from None
    streams = [s for s in data.get("streams") or [] if isinstance(s, dict)] if isinstance(data, dict) else []
    video = next((s for s in streams if s.get("codec_type") == "video"), None)
    # A file that only looks like a picture (its name) probes as one without a size.
    if video is None or _number(video.get("width")) <= 0 or _number(video.get("height")) <= 0:
        raise InvalidRequest(NOT_PLAYABLE)
    container = data.get("format") if isinstance(data.get("format"), dict) else {}
    duration = _number(container.get("duration")) or _number(video.get("duration"))
    still = str(container.get("format_name", "")) in _STILL_FORMATS
    if not still and duration <= 0:
        # Recordings written as a stream carry no length in their header.
        duration = media_tools.source_duration(path, data)
    if duration <= 0:
        still = True
    return MediaInfo(
        duration=0.0 if still else duration,
        width=int(_number(video.get("width"))),
        height=int(_number(video.get("height"))),
        has_audio=any(s.get("codec_type") == "audio" for s in streams),
        still=still,
    )


def preview_times(info: MediaInfo) -> list[float]:
    if info.still:
        return [0.0]
    length = info.duration
    return [min(length * 0.2, 4.0), min(length * 0.55, 12.0), min(length * 0.85, 20.0)]


def preview_frames(source: Path, folder: Path, info: MediaInfo | None = None) -> list[PreviewFrame]:
    """Small JPEG frames of the source (`look-0.jpg` ...), also as data URLs."""
    info = info or media_info(source)
    folder.mkdir(parents=True, exist_ok=True)
    frames: list[PreviewFrame] = []
    for index, seconds in enumerate(preview_times(info)):
        target = folder / f"look-{index}.jpg"
        media_tools.run_tool(
            [
                "ffmpeg",
                "-hide_banner",
                "-loglevel",
                "error",
                "-y",
                "-ss",
                f"{seconds:.3f}",
                "-i",
                str(source),
                "-frames:v",
                "1",
                "-vf",
                f"scale={PREVIEW_WIDTH}:-2",
                str(target),
            ]
        )
        encoded = base64.b64encode(target.read_bytes()).decode("ascii")
        frames.append(PreviewFrame(target, seconds, "data:image/jpeg;base64," + encoded))
    return frames


def wrap_caption(text: str, size: int) -> list[str]:
    """The text in lines that fit the frame at this font size."""
    collapsed = " ".join(text.split())[:CAPTION_MAX_CHARS].strip()
    width = max(18, math.trunc(590 / (size * 0.55)))
    lines: list[str] = []
    line = ""
    for word in collapsed.split(" "):
        if line and len(line) + 1 + len(word) > width:
            lines.append(line)
            line = word
        else:
            line = f"{line} {word}" if line else word
    if line:
        lines.append(line)
    if len(lines) > CAPTION_MAX_LINES:
        raise InvalidRequest(LINE_TOO_LONG)
    return [clean_word(item) for item in lines]


def caption_file(path: Path, text: str, duration: float, position: int, size: int, dark: bool) -> Path:
    """One centred caption event from 0 to `duration`, at height `position` of 1280."""
    header = CAPTION_HEADER.format(
        size=size,
        primary="&H00151515" if dark else "&H00FFFFFF",
        border=1 if dark else 3,
        outline=0 if dark else 3,
    )
    shown = r"\N".join(wrap_caption(text, size))
    event = f"Dialogue: 0,{ass_time(0)},{ass_time(duration)},Meme,,0,0,0,,{{\\pos(360,{position})}}{shown}\n"
    path.write_text(header + event, encoding="utf-8-sig")
    return path


_GRAPH_SPECIAL = re.compile(r"([\\'\[\],;])")


def filter_path(path: Path) -> str:
    """A file path as the value of a filter option inside a filter graph.

    The option parser splits on `:` and ends quotes at `'`; the graph parser
    then takes its own layer of escapes, so both are applied in that order.
    """
    text = str(path.resolve()).replace("\\", "/")
    option = text.replace(":", r"\:").replace("'", r"\'")
    return _GRAPH_SPECIAL.sub(r"\\\1", option)


def _clamp(value: float, low: float, high: float) -> float:
    return max(low, min(high, value))


def _picture_filter(layout: str) -> str:
    if layout == "classic":
        box_w, box_h = CLASSIC_BOX
        return (
            f"scale={box_w}:{box_h}:force_original_aspect_ratio=decrease:flags=lanczos,setsar=1,"
            f"pad={WIDTH}:{HEIGHT}:(ow-iw)/2:{CLASSIC_TOP}:white"
        )
    return (
        f"scale={WIDTH}:{HEIGHT}:force_original_aspect_ratio=decrease:flags=lanczos,setsar=1,"
        f"pad={WIDTH}:{HEIGHT}:(ow-iw)/2:(oh-ih)/2:black"
    )


def render(source: Path, target: Path, options: RenderOptions | None = None) -> Path:
    """Render `target` (.mp4) with its `.jpg` cover and, with text, its `.ass`."""
    options = options or RenderOptions()
    info = media_info(source)
    length = _clamp(options.length, MIN_LENGTH, MAX_LENGTH)
    start = 0.0 if info.still else _clamp(options.start, 0.0, max(0.0, info.duration - length))
    classic = options.layout == "classic"

    args = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"]
    if info.still:
        args += ["-loop", "1", "-i", str(source)]
    else:
        args += ["-stream_loop", "-1", "-ss", f"{start:.3f}", "-i", str(source)]
    if options.music is not None:
        args += ["-stream_loop", "-1", "-i", str(options.music)]
    elif not info.has_audio:
        args += ["-f", "lavfi", "-i", SILENCE]

    target.parent.mkdir(parents=True, exist_ok=True)
    picture = _picture_filter(options.layout)
    if options.text.strip():
        subtitles = target.with_suffix(".ass")
        caption_file(
            subtitles,
            options.text,
            HOOK_SECONDS if options.hook else length,
            200 if classic else 290,
            38 if options.hook else 42,
            classic,
        )
        picture += f",ass=filename={filter_path(subtitles)}"
    graph = f"[0:v]{picture}[v]"
    if options.music is not None:
        fade_out = max(0.0, length - MUSIC_FADE_OUT)
        graph += f";[1:a]afade=t=in:st=0:d={MUSIC_FADE_IN},afade=t=out:st={fade_out:.3f}:d={MUSIC_FADE_OUT}[a]"
        audio = "[a]"
    elif not info.has_audio:
        audio = "1:a"
    else:
        audio = "0:a:0"

    args += [
        "-filter_complex",
        graph,
        "-map",
        "[v]",
        "-map",
        audio,
        "-c:v",
        "libx264",
        "-preset",
        "fast",
        "-crf",
        "18",
        "-fpsmax",
        "60",
        "-maxrate",
        "20M",
        "-bufsize",
        "40M",
        "-pix_fmt",
        "yuv420p",
        "-c:a",
        "aac",
        "-b:a",
        "192k",
        "-ar",
        "48000",
        "-movflags",
        "+faststart",
        "-t",
        f"{length:.3f}",
        str(target),
    ]
    media_tools.run_tool(args)

    cover = _clamp(options.cover_time, 0.0, length - 0.1)
    media_tools.run_tool(
        [
            "ffmpeg",
            "-hide_banner",
            "-loglevel",
            "error",
            "-nostdin",
            "-y",
            "-ss",
            f"{cover:.3f}",
            "-i",
            str(target),
            "-frames:v",
            "1",
            "-q:v",
            "2",
            str(target.with_suffix(".jpg")),
        ]
    )
    return target
