"""Voice dictation: the recording goes to the OpenAI fake as a new form and
the recognised text comes back."""

from __future__ import annotations

import threading
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest
import requests

from kelo_harness import Kelo
from openai_fake import OpenAIFake, Reply, openai_error, parse_form

KEY = "sk-test" + "v" * 40
ROUTE = "/api/voice/transcribe"
UPSTREAM = "/v1/audio/transcriptions"
TWELVE_MIB = 12 * 1024 * 1024
# Bytes that a careless copy would damage: NUL, CRLF, dashes, high bytes.
RECORDING = (b"\x1aE\xdf\xa3\x00\r\n--\r\n\xff" * 20)[:150]


@pytest.fixture
def kelo(tmp_path: Path, openai_fake: OpenAIFake) -> Iterator[Kelo]:
    with Kelo(
        data_dir=tmp_path / "data", env={"KELO_OPENAI_BASE_URL": openai_fake.api_base, "OPENAI_API_KEY": KEY}
    ) as k:
        yield k


def upload(
    k: Kelo,
    data: bytes = RECORDING,
    content_type: str | None = "audio/webm;codecs=opus",
    name: str = "audio",
    **kw: Any,
) -> requests.Response:
    part = ("voice.bin", data) if content_type is None else ("voice.bin", data, content_type)
    return k.post(ROUTE, files={name: part}, timeout=30, **kw)


def sent_form(fake: OpenAIFake, index: int = -1) -> list:
    req = fake.requests(UPSTREAM)[index]
    return parse_form(req.body, req.header("Content-Type"))


def test_recording_is_forwarded_as_a_new_form(kelo: Kelo, openai_fake: OpenAIFake) -> None:
    openai_fake.configure({"transcript": "  Hello there \n"})
    r = upload(kelo, content_type="audio/mp4")
    assert r.status_code == 200, r.text
    assert r.json() == {"text": "  Hello there \n"}  # as received, untrimmed

    req = openai_fake.requests(UPSTREAM)[0]
    assert req.header("Authorization") == "Bearer " + KEY
    parts = sent_form(openai_fake)
    assert [p.name for p in parts] == ["file", "model", "response_format"]
    assert parts[0].filename == "recording.mp4"
    assert parts[0].data == RECORDING
    assert parts[1].filename is None and parts[1].data == b"gpt-transcribe"
    assert parts[2].data == b"json"


@pytest.mark.parametrize(
    "content_type,filename",
    [
        ("audio/mp4", "recording.mp4"),
        ("audio/webm;codecs=opus", "recording.webm"),
        ("audio/ogg", "recording.webm"),
        (None, "recording.webm"),
    ],
)
def test_file_name_follows_the_part_type(
    kelo: Kelo, openai_fake: OpenAIFake, content_type: str | None, filename: str
) -> None:
    assert upload(kelo, content_type=content_type).status_code == 200
    assert sent_form(openai_fake)[0].filename == filename


def test_refused_uploads_never_reach_openai(kelo: Kelo, openai_fake: OpenAIFake) -> None:
    form = "multipart/form-data; boundary=B"
    cases: list[tuple[str, dict[str, Any], int, str]] = [
        ("99 bytes", {"files": {"audio": ("v", b"x" * 99, "audio/webm")}}, 400, "Recording is empty or too large."),
        (
            "other member",
            {"files": {"sound": ("v", RECORDING, "audio/webm")}},
            400,
            "No microphone recording received.",
        ),
        (
            "audio as a plain field",
            {"data": {"audio": "x" * 200}, "files": {"other": ("v", b"1")}},
            400,
            "No microphone recording received.",
        ),
        ("not a form", {"json": {"audio": "x"}}, 413, "Record a shorter message (maximum 12 MB)."),
        (
            "form cut short",
            {
                "data": b'--B\r\nContent-Disposition: form-data; name="audio"; filename="v"\r\n\r\n' + RECORDING,
                "headers": {"Content-Type": form},
            },
            413,
            "Record a shorter message (maximum 12 MB).",
        ),
        (
            "over 12 MiB",
            {"files": {"audio": ("v", b"x" * TWELVE_MIB, "audio/webm")}},
            413,
            "Record a shorter message (maximum 12 MB).",
        ),
    ]
    for label, kw, status, message in cases:
        r = kelo.post(ROUTE, timeout=30, **kw)
        assert (r.status_code, r.json()) == (status, {"error": message}), label
    assert openai_fake.requests(UPSTREAM) == []
    # The smallest accepted recording goes through.
    assert upload(kelo, data=b"x" * 100).status_code == 200


def test_without_a_key_nothing_is_read(tmp_path: Path, openai_fake: OpenAIFake) -> None:
    with Kelo(data_dir=tmp_path / "data", env={"KELO_OPENAI_BASE_URL": openai_fake.api_base}) as k:
        r = k.post(ROUTE, data=b"not a form at all", timeout=10)
        assert (r.status_code, r.json()) == (400, {"error": "Save your OpenAI key first."})
    assert openai_fake.requests() == []


@pytest.mark.parametrize(
    "reply,message",
    [
        (Reply(body={"text": " \t\n "}), "No speech detected. Try again."),
        (Reply(body={"language": "en"}), "No speech detected. Try again."),
        (Reply(body={"text": 42}), "No speech detected. Try again."),
        (Reply(body="<html>busy</html>"), "No speech detected. Try again."),
        # Only the first 100,000 bytes are read: a longer reply cannot be decoded.
        (Reply(body={"text": "a" * 100_000}), "No speech detected. Try again."),
        (
            openai_error(401, "Incorrect API key provided."),
            "OpenAI rejected the API key. Check Settings and use a valid key.",
        ),
        (
            openai_error(429, "Rate limit"),
            "OpenAI rate or billing limit reached. Check API billing and try again later.",
        ),
        (Reply(status=201, body={"text": "hi"}), "OpenAI request failed (HTTP 201). Try again later."),
        (Reply(body={"text": "hello"}, close_after=5), "No speech detected. Try again."),
    ],
)
def test_openai_failures(kelo: Kelo, openai_fake: OpenAIFake, reply: Reply, message: str) -> None:
    openai_fake.script("POST", UPSTREAM, reply)
    r = upload(kelo)
    assert (r.status_code, r.json()) == (502, {"error": message})


def test_unreachable_openai(tmp_path: Path) -> None:
    with OpenAIFake() as gone:
        base = gone.api_base
    with Kelo(data_dir=tmp_path / "data", env={"KELO_OPENAI_BASE_URL": base, "OPENAI_API_KEY": KEY}) as k:
        r = upload(k)
    assert (r.status_code, r.json()) == (
        502,
        {"error": "Voice transcription failed. Your typed message is still available."},
    )


def test_transcriptions_share_the_two_ai_slots(kelo: Kelo, openai_fake: OpenAIFake) -> None:
    slow = Reply(body={"text": "slow"}, delay=3.0)
    openai_fake.script("POST", UPSTREAM, slow, slow)
    results: list[int] = []

    def send() -> None:
        r = requests.post(
            kelo.base + ROUTE, headers=kelo.headers(), files={"audio": ("v", RECORDING, "audio/webm")}, timeout=30
        )
        results.append(r.status_code)

    threads = [threading.Thread(target=send) for _ in range(2)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 10
    while len(openai_fake.requests(UPSTREAM)) < 2 and time.monotonic() < deadline:
        time.sleep(0.02)
    # Both slots are held: a third upload waits, and its client gives up
    # before a slot frees, so nothing of it is sent.
    with pytest.raises(requests.Timeout):
        requests.post(
            kelo.base + ROUTE, headers=kelo.headers(), files={"audio": ("v", RECORDING, "audio/webm")}, timeout=0.5
        )
    assert len(openai_fake.requests(UPSTREAM)) == 2
    for t in threads:
        t.join()
    assert results == [200, 200]
    time.sleep(0.3)
    assert len(openai_fake.requests(UPSTREAM)) == 2
    # The slots are back.
    assert upload(kelo).json() == {"text": "Hello from the fake transcriber."}
