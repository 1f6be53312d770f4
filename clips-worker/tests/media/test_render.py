"""Vertical exports with real FFmpeg on tiny generated sources."""

from __future__ import annotations

import base64
import subprocess
from dataclasses import replace
from pathlib import Path

import pytest

from kelo_clips.core.errors import InvalidRequest
from kelo_clips.media import render
from kelo_clips.media.render import MediaInfo, RenderOptions
from meme_media import duration, gif, probe, still, video, video_size


@pytest.fixture(scope="module")
def sources(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    folder = tmp_path_factory.mktemp("sources")
    music = folder / "music.wav"
    subprocess.run(
        ["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=300", "-t", "2", str(music)], check=True
    )
    return {
        "png": still(folder / "still.png"),
        "gif": gif(folder / "loop.gif", seconds=5),
        "talk": video(folder / "talk.mp4", seconds=3),
        "mute": video(folder / "mute.mp4", seconds=3, audio=False),
        "music": music,
    }


@pytest.mark.parametrize(
    "name,expected",
    [
        ("png", MediaInfo(0.0, 96, 64, False, True)),
        ("gif", MediaInfo(5.0, 80, 60, False, False)),
        ("talk", MediaInfo(3.0, 96, 64, True, False)),
        ("mute", MediaInfo(3.0, 96, 64, False, False)),
    ],
)
def test_media_info(sources: dict[str, Path], name: str, expected: MediaInfo) -> None:
    info = render.media_info(sources[name])
    assert info.duration == pytest.approx(expected.duration, abs=0.1)
    assert (info.width, info.height, info.has_audio, info.still) == (
        expected.width,
        expected.height,
        expected.has_audio,
        expected.still,
    )


def test_media_info_refuses_what_has_no_picture(sources: dict[str, Path], tmp_path: Path) -> None:
    paths = [tmp_path / "notes.mp4", tmp_path / "notes.png", sources["music"]]
    for path in paths[:2]:
        path.write_text("not a picture")
    for path in paths:
        with pytest.raises(InvalidRequest, match="^Choose a playable image, GIF or video.$"):
            render.media_info(path)


@pytest.mark.parametrize(
    "name,times",
    [("png", [0.0]), ("talk", [0.6, 1.65, 2.55])],
)
def test_preview_frames(sources: dict[str, Path], tmp_path: Path, name: str, times: list[float]) -> None:
    frames = render.preview_frames(sources[name], tmp_path / "looks")
    assert [f.seconds for f in frames] == pytest.approx(times)
    assert [f.path.name for f in frames] == [f"look-{i}.jpg" for i in range(len(times))]
    for frame in frames:
        assert video_size(frame.path) == (384, 256)
        prefix, _, encoded = frame.data_url.partition(",")
        assert prefix == "data:image/jpeg;base64"
        assert base64.b64decode(encoded) == frame.path.read_bytes()


@pytest.mark.parametrize(
    "text,size,lines",
    [
        ("me   when\tthe  group chat\n goes quiet", 42, ["me when the group chat", "goes quiet"]),
        ("when the alarm rings twice", 38, ["when the alarm rings twice"]),  # 28 a line at 38
        # markup characters never reach the subtitle renderer
        (r"my {\b1}bank\N account", 42, ["my b1bankN account"]),
        ("x" * 200, 42, ["x" * 180]),  # one long word stays whole, cut at 180
    ],
)
def test_caption_wrapping(text: str, size: int, lines: list[str]) -> None:
    assert render.wrap_caption(text, size) == lines


def test_caption_longer_than_five_lines_is_refused() -> None:
    with pytest.raises(InvalidRequest, match="^The meme line is too long to read. Try another version.$"):
        render.wrap_caption("ab " * 60, 42)  # lines of 25 characters, six of them


def test_caption_file(tmp_path: Path) -> None:
    path = render.caption_file(tmp_path / "c.ass", "when the alarm rings", 7, 200, 42, True)
    raw = path.read_bytes()
    assert raw.startswith(b"\xef\xbb\xbf")
    text = raw.decode("utf-8-sig")
    assert "PlayResX: 720\nPlayResY: 1280" in text
    assert (
        "Style: Meme,Arial,42,&H00151515,&H00FFFFFF,&H00101010,&H80000000,-1,0,0,0,100,100,0,0,1,0,0,5,50,50,0,1"
        in text
    )
    assert text.rstrip().endswith(r"Dialogue: 0,0:00:00.00,0:00:07.00,Meme,,0,0,0,,{\pos(360,200)}when the alarm rings")
    light = render.caption_file(tmp_path / "l.ass", "x", 1.6, 290, 38, False).read_text(encoding="utf-8-sig")
    assert "Style: Meme,Arial,38,&H00FFFFFF," in light and ",-1,0,0,0,100,100,0,0,3,3,0,5," in light


@pytest.mark.parametrize(
    "name,options,length,has_ass",
    [
        ("png", RenderOptions(text="me at 3am planning a life i will not live"), 7.0, True),
        ("gif", RenderOptions(text="the loop", layout="classic"), 7.0, True),
        ("talk", RenderOptions(start=2.5, length=2), 4.0, False),  # length held at 4 s, start pulled back
        ("mute", RenderOptions(length=5, hook=True, text="hook", cover_time=9), 5.0, True),
        ("talk", RenderOptions(length=4.5, music=Path("music")), 4.5, False),
    ],
)
def test_render_makes_a_vertical_export(
    sources: dict[str, Path], tmp_path: Path, name: str, options: RenderOptions, length: float, has_ass: bool
) -> None:
    if options.music is not None:
        options = replace(options, music=sources[str(options.music)])
    target = tmp_path / "clip_01.mp4"
    assert render.render(sources[name], target, options) == target
    assert video_size(target) == (1080, 1920)
    assert duration(target) == pytest.approx(length, abs=0.15)
    streams = probe(target)["streams"]
    assert [s["codec_type"] for s in streams] == ["video", "audio"]
    assert (streams[1]["codec_name"], streams[1]["sample_rate"]) == ("aac", "48000")
    assert video_size(target.with_suffix(".jpg")) == (1080, 1920)
    assert target.with_suffix(".ass").exists() == has_ass


def _dark_rows(frame: Path, rows: range) -> int:
    """How many pixels of those rows of a 1080-wide grey frame are dark."""
    raw = subprocess.run(
        ["ffmpeg", "-loglevel", "error", "-i", str(frame), "-f", "rawvideo", "-pix_fmt", "gray", "-"],
        check=True,
        capture_output=True,
    ).stdout
    return sum(1 for row in rows for value in raw[row * 1080 : (row + 1) * 1080] if value < 96)


@pytest.mark.parametrize("text", ["", "me when the caption folder has quotes"])
def test_classic_caption_is_burnt_in_from_any_folder(sources: dict[str, Path], tmp_path: Path, text: str) -> None:
    # Quotes, colons, commas and brackets in the path must not break the filter graph.
    folder = tmp_path / "it's: a,b [x];y"
    target = folder / "clip_01.mp4"
    render.render(sources["png"], target, RenderOptions(text=text, layout="classic", length=4))
    # Dark text on the white band above the picture (which starts at 450).
    assert (_dark_rows(target.with_suffix(".jpg"), range(240, 420)) > 500) == bool(text)
