"""Finding and running the video tools, with stand-in tool scripts."""

from __future__ import annotations

import subprocess
import time
from pathlib import Path

import pytest

from kelo_clips.clips import engine as clip_engine
from kelo_clips.clips.moments import Candidate
from kelo_clips.media import tools as media_tools


def tool(folder: Path, name: str, body: str = "exit 0") -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / name
    path.write_text(f"#!/bin/sh\nPATH=/usr/bin:/bin\n{body}\n")
    path.chmod(0o755)
    return path


@pytest.fixture
def places(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> dict[str, Path]:
    found = {
        "configured": tmp_path / "configured",
        "engine": tmp_path / "data" / "KELO" / "Media" / "ffmpeg-9.0.2" / "bin",
        "path": tmp_path / "bin",
    }
    monkeypatch.setenv("KELO_MEDIA_TOOLS", str(found["configured"]))
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))
    monkeypatch.setenv("PATH", str(found["path"]))
    return found


@pytest.mark.parametrize(
    "ffmpeg_in,ffprobe_in,expected",
    [
        (("configured", "engine", "path"), ("configured",), ("configured", "configured")),
        (("engine", "path"), ("path",), ("engine", "path")),
        (("path",), ("engine", "path"), ("path", "engine")),
        (("configured",), (), None),  # both tools or the engine is not ready
        ((), (), None),
    ],
)
def test_lookup_order(places: dict[str, Path], ffmpeg_in, ffprobe_in, expected) -> None:
    for where in ffmpeg_in:
        tool(places[where], "ffmpeg")
    for where in ffprobe_in:
        tool(places[where], "ffprobe")
    found = media_tools.find_tools()
    if expected is None:
        assert found is None
        assert media_tools.media_status() == {
            "ready": False,
            "message": "Video tools need repair. Choose Repair video tools in KELO.",
        }
    else:
        assert found == {"ffmpeg": str(places[expected[0]] / "ffmpeg"), "ffprobe": str(places[expected[1]] / "ffprobe")}
        assert media_tools.media_status() == {"ready": True, "message": "Video engine ready"}


def test_a_relative_tools_folder_is_ignored(places: dict[str, Path], monkeypatch, tmp_path: Path) -> None:
    monkeypatch.chdir(tmp_path)
    tool(tmp_path / "rel", "ffmpeg")
    monkeypatch.setenv("KELO_MEDIA_TOOLS", "rel")
    assert media_tools.find_tool("ffmpeg") is None


def test_failures_name_the_tool_and_end_of_its_errors(places: dict[str, Path]) -> None:
    ffmpeg = tool(
        places["configured"],
        "ffmpeg",
        "printf 'x%.0s' $(seq 2000) >&2; printf '\\377 bad byte, last words' >&2; exit 3",
    )
    with pytest.raises(media_tools.MediaToolError) as failure:
        media_tools.run_tool(["ffmpeg", "-i", "x"])
    message = str(failure.value)
    assert message.startswith(f"Command failed: {ffmpeg}: ")
    assert len(message) == len(f"Command failed: {ffmpeg}: ") + 1400
    assert message.endswith("\ufffd bad byte, last words")

    with pytest.raises(media_tools.MediaToolError, match="^Video tools need repair"):
        media_tools.run_tool(["ffprobe", "x"])


def test_time_limit_stops_the_whole_tool(places: dict[str, Path], tmp_path: Path) -> None:
    marker = tmp_path / "child-still-running"
    tool(places["configured"], "ffmpeg", f"(sleep 2; touch {marker}) & sleep 30")
    began = time.monotonic()
    with pytest.raises(media_tools.MediaToolError, match="stopped after 1 seconds"):
        media_tools.run_tool(["ffmpeg"], time_limit=1)
    assert time.monotonic() - began < 10
    time.sleep(2.5)
    assert not marker.exists()  # the tool's own children went with it


def test_render_failure_message(places: dict[str, Path], tmp_path: Path, monkeypatch) -> None:
    tool(places["configured"], "ffmpeg", "echo \"$@\" > args; echo 'No such filter: subtitles' >&2; exit 1")
    monkeypatch.delenv("KELO_VIDEO_ENCODER", raising=False)
    out = tmp_path / "out"
    out.mkdir()
    with pytest.raises(clip_engine.ClipError) as failure:
        clip_engine.render_clip(2, Candidate(5, 25.5, "", "", "", ""), tmp_path / "source.mp4", out, [])
    assert str(failure.value) == (
        "Rendering clip 2 failed. Ensure FFmpeg has libass subtitle support: No such filter: subtitles\n"
    )
    args = (out / "args").read_text()
    assert f"-ss 5.000 -i {tmp_path / 'source.mp4'} -t 20.500 -vf " in args
    assert ",setsar=1,subtitles='clip_02.ass' -c:v libx264 -preset fast -crf 17 -pix_fmt yuv420p" in args
    assert (out / "clip_02.ass").is_file()
    monkeypatch.setenv("KELO_VIDEO_ENCODER", "h264_nvenc")
    with pytest.raises(clip_engine.ClipError):
        clip_engine.render_clip(1, Candidate(0, 20, "", "", "", ""), tmp_path / "source.mp4", out, [])
    assert "-c:v h264_nvenc -preset p4 -rc vbr -cq 18 -b:v 0 -pix_fmt" in (out / "args").read_text()


def stream_written(folder: Path, seconds: float = 4) -> Path:
    """A WebM written to a pipe, as recorders write it: no length in its header."""
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / "recording.webm"
    written = subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error"]
        + ["-f", "lavfi", "-i", f"testsrc=size=160x120:rate=10:duration={seconds}"]
        + ["-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}"]
        + ["-c:v", "libvpx", "-c:a", "libopus", "-f", "webm", "pipe:1"],
        stdout=subprocess.PIPE,  # a pipe, never a file the muxer could seek back into
        check=True,
    )
    path.write_bytes(written.stdout)
    return path


@pytest.mark.parametrize(
    "info,expected",
    [
        ({"format": {"duration": "12.5"}, "streams": [{"codec_type": "video", "duration": "3"}]}, 12.5),
        ({"format": {"duration": "N/A"}, "streams": [{"codec_type": "video", "duration": "7.25"}]}, 7.25),
        (
            {
                "format": {},
                "streams": [
                    {"codec_type": "audio", "duration": "9"},
                    {"codec_type": "video", "tags": {"DURATION": "01:02:03.500000000"}},
                ],
            },
            3723.5,
        ),
        (
            {
                "format": {"duration": "0"},
                "streams": [{"codec_type": "video", "duration": "nan", "tags": {"DURATION": "x"}}],
            },
            None,
        ),
        ({"streams": [{"codec_type": "video"}]}, None),
    ],
)
def test_duration_from_the_header(monkeypatch: pytest.MonkeyPatch, info: dict, expected: float | None) -> None:
    read: list[Path] = []
    monkeypatch.setattr(media_tools, "_read_to_end", lambda source: read.append(source) or 0.0)
    assert media_tools.source_duration(Path("talk.webm"), info) == (expected or 0.0)
    assert read == ([] if expected else [Path("talk.webm")])


def test_a_stream_written_recording_is_read_to_its_end(tmp_path: Path) -> None:
    source = stream_written(tmp_path)
    info = media_tools.probe(source)
    assert "duration" not in info["format"]
    assert media_tools.source_duration(source, info) == pytest.approx(4.0, abs=0.1)
    (tmp_path / "broken.webm").write_bytes(source.read_bytes()[:200])
    assert media_tools.source_duration(tmp_path / "broken.webm", {}) == 0.0


def ffmpeg(*args: str) -> None:
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *args], check=True)


@pytest.fixture(scope="module")
def indexed(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A 3-second source with its index first, as cameras and phones write it:
    a copy cut short still announces the whole length."""
    path = tmp_path_factory.mktemp("media") / "indexed.mp4"
    ffmpeg(
        *("-f", "lavfi", "-i", "testsrc2=size=160x90:rate=10", "-f", "lavfi", "-i", "sine=f=300:r=22050"),
        *("-t", "3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"),
        *("-movflags", "+faststart", str(path)),
    )
    return path


@pytest.mark.parametrize("kept, low, high", [(100, 3.0, 3.0), (60, 1.2, 2.4), (3, 0.0, 0.0)])
def test_a_cut_off_copy_plays_only_as_far_as_its_packets(
    indexed: Path, tmp_path: Path, kept: int, low: float, high: float
) -> None:
    copy = tmp_path / "copy.mp4"
    copy.write_bytes(indexed.read_bytes()[: indexed.stat().st_size * kept // 100])
    info = media_tools.probe(copy)
    assert media_tools.source_duration(copy, info) == pytest.approx(3.0)  # what the header says
    assert low <= media_tools.playable_duration(copy, info, 3.0) <= high


def test_only_a_clip_with_both_streams_of_the_asked_length_is_whole(indexed: Path, tmp_path: Path) -> None:
    cut = tmp_path / "cut.mp4"
    cut.write_bytes(indexed.read_bytes()[: indexed.stat().st_size * 60 // 100])
    encode = ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"]
    cases = [
        # name, source, start, length, extra options, whole
        ("whole.mp4", indexed, 0.5, 1.5, [], True),
        ("tenths.mp4", indexed, 1.0, 1.25, [], True),  # the video ends on the next frame
        ("mute.mp4", indexed, 0.5, 1.5, ["-an"], False),
        ("short.mp4", cut, 1.0, 1.5, [], False),  # the source ends first
        ("empty.mp4", cut, 2.5, 0.4, [], False),  # no stream at all
    ]
    for name, source, start, length, extra, whole in cases:
        ffmpeg("-ss", str(start), "-i", str(source), "-t", str(length), *encode, *extra, str(tmp_path / name))
        assert media_tools.whole_clip(tmp_path / name, length) is whole, name
