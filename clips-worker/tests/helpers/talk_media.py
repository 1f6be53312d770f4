"""Test media made on the spot: spoken sentences (espeak-ng) joined with
silences (sox) under an FFmpeg test pattern, a silent source and a source
without any audio stream. Kept small: low resolution and frame rate."""

from __future__ import annotations

import subprocess
from dataclasses import dataclass
from pathlib import Path

# A dark pattern with moving detail but no colour near the caption mint.
PATTERN = "testsrc2=size={size}:rate={rate},hue=s=0"

# A short talk of hooks, questions and payoffs, one sentence per spoken line.
TALK_SENTENCES = [
    "Imagine you could edit a whole talk in a single minute.",
    "But the secret is not a faster computer at all.",
    "Actually the trick is to listen for the moments that matter.",
    "Why do some clips travel while others never leave the room?",
    "Because a clear question pulls the viewer into the story.",
    "Wait for the answer and you finally get the payoff.",
    "I failed many times before this mistake taught me something.",
    "Suddenly every short video had a beginning and an end.",
    "That is how we won back hours of editing every week.",
    "So keep your opening short and your ending honest.",
]


@dataclass(frozen=True)
class Spoken:
    start: float
    end: float
    word: str


def _run(*args: str) -> str:
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def _seconds(wav: Path) -> float:
    return float(_run("soxi", "-D", str(wav)))


def spoken_talk(
    folder: Path,
    sentences: list[str],
    *,
    gap: float = 0.8,
    rate: int = 10,
    size: str = "320x180",
    name: str = "talk.mp4",
) -> tuple[Path, list[Spoken]]:
    """A talk video and its words, each given an even share of its sentence's time."""
    folder.mkdir(parents=True, exist_ok=True)
    pieces: list[str] = []
    words: list[Spoken] = []
    at = 0.0
    silence = folder / "gap.wav"
    _run("sox", "-n", "-r", "22050", "-c", "1", str(silence), "trim", "0", f"{gap}")
    for i, sentence in enumerate(sentences):
        wav = folder / f"sentence_{i:02d}.wav"
        _run("espeak-ng", "-s", "150", "-w", str(wav), sentence)  # 22050 Hz mono
        length = _seconds(wav)
        parts = sentence.split()
        share = length / len(parts)
        for j, word in enumerate(parts):
            words.append(Spoken(round(at + j * share, 3), round(at + (j + 1) * share - 0.05, 3), word))
        pieces += [str(wav), str(silence)]
        at += length + gap
    speech = folder / "speech.wav"
    _run("sox", *pieces, str(speech))
    video = folder / name
    _run(
        "ffmpeg",
        "-hide_banner",
        "-loglevel",
        "error",
        "-y",
        "-f",
        "lavfi",
        "-i",
        PATTERN.format(size=size, rate=rate),
        "-i",
        str(speech),
        "-shortest",
        "-c:v",
        "libx264",
        "-preset",
        "ultrafast",
        "-pix_fmt",
        "yuv420p",
        "-c:a",
        "aac",
        "-b:a",
        "64k",
        str(video),
    )
    return video, words


def silent_video(folder: Path, seconds: float = 6, *, with_audio: bool = True, name: str = "silent.mp4") -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    video = folder / name
    inputs = ["-f", "lavfi", "-i", PATTERN.format(size="320x180", rate=10)]
    audio: list[str] = ["-an"]
    if with_audio:
        inputs += ["-f", "lavfi", "-i", "anullsrc=r=22050:cl=mono"]
        audio = ["-c:a", "aac"]
    _run(
        "ffmpeg",
        "-hide_banner",
        "-loglevel",
        "error",
        "-y",
        *inputs,
        "-t",
        f"{seconds}",
        "-c:v",
        "libx264",
        "-preset",
        "ultrafast",
        "-pix_fmt",
        "yuv420p",
        *audio,
        str(video),
    )
    return video


def top_level_boxes(path: Path) -> list[str]:
    """The MP4 file's top-level box types in file order."""
    boxes: list[str] = []
    with path.open("rb") as handle:
        while header := handle.read(8):
            if len(header) < 8:
                break
            size = int.from_bytes(header[:4], "big")
            kind = header[4:].decode("latin-1")
            if size == 1:
                size = int.from_bytes(handle.read(8), "big")
                handle.seek(size - 16, 1)
            elif size == 0:
                boxes.append(kind)
                break
            else:
                handle.seek(size - 8, 1)
            boxes.append(kind)
    return boxes


def frame_rgb(video: Path, seconds: float, width: int = 1080, height: int = 1920) -> bytes:
    """One decoded frame at `seconds` as raw RGB bytes."""
    return subprocess.run(
        [
            "ffmpeg",
            "-hide_banner",
            "-loglevel",
            "error",
            "-ss",
            f"{seconds:.3f}",
            "-i",
            str(video),
            "-frames:v",
            "1",
            "-f",
            "rawvideo",
            "-pix_fmt",
            "rgb24",
            "-",
        ],
        check=True,
        capture_output=True,
    ).stdout[: width * height * 3]


def count_near(rgb: bytes, colour: tuple[int, int, int], *, width: int = 1080, rows: range, tolerance: int = 40) -> int:
    """Pixels within `tolerance` per channel of `colour` in the given rows."""
    r0, g0, b0 = colour
    found = 0
    for row in rows:
        line = rgb[row * width * 3 : (row + 1) * width * 3]
        for x in range(0, len(line), 3):
            if (
                abs(line[x] - r0) <= tolerance
                and abs(line[x + 1] - g0) <= tolerance
                and abs(line[x + 2] - b0) <= tolerance
            ):
                found += 1
    return found


def stream_written(video: Path, name: str = "recording.webm") -> Path:
    """The video re-encoded as WebM into a pipe, as browser and screen
    recorders write it: the header carries no length."""
    written = subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", str(video)]
        + ["-c:v", "libvpx", "-deadline", "realtime", "-c:a", "libopus", "-f", "webm", "pipe:1"],
        check=True,
        stdout=subprocess.PIPE,  # never a file: the muxer must not seek back to write the length
    )
    path = video.parent / name
    path.write_bytes(written.stdout)
    return path
