"""The OpenAI fake itself: run alone and driven over its control API, and its
misbehaving replies, which other tests rely on."""

from __future__ import annotations

import http.client
import json
import subprocess
import sys
from pathlib import Path

import requests

from openai_fake import OpenAIFake, Reply

FAKE = Path(__file__).resolve().parents[1] / "fakes" / "openai_fake.py"


def test_runs_alone_and_is_scripted_over_http() -> None:
    proc = subprocess.Popen([sys.executable, str(FAKE), "--port", "0"], stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline() if proc.stdout else ""
        base = line.rsplit(" ", 1)[-1].strip()
        assert base.startswith("http://127.0.0.1:"), line
        assert requests.get(base + "/v1/models", timeout=5).status_code == 401  # no key
        r = requests.post(
            base + "/_fake/script",
            timeout=5,
            json={"method": "GET", "path": "/v1/models/{id}", "replies": [{"status": 429, "body": {"error": {}}}]},
        )
        assert r.ok, r.text
        auth = {"Authorization": "Bearer test-key"}
        assert requests.get(base + "/v1/models/gpt-5-mini", headers=auth, timeout=5).status_code == 429
        assert requests.get(base + "/v1/models/gpt-5-mini", headers=auth, timeout=5).status_code == 200
        assert requests.get(base + "/v1/models/nope", headers=auth, timeout=5).status_code == 404
        log = requests.get(base + "/_fake/requests", timeout=5).json()["requests"]
        assert [r["path"] for r in log] == [
            "/v1/models",
            "/v1/models/gpt-5-mini",
            "/v1/models/gpt-5-mini",
            "/v1/models/nope",
        ]
        assert dict(log[1]["headers"])["Authorization"] == "Bearer test-key"
    finally:
        proc.terminate()
        proc.wait(5)


def test_misbehaving_replies(openai_fake: OpenAIFake) -> None:
    openai_fake.script(
        "GET",
        "/v1/models",
        Reply(pieces=["ab", (0.05, "cd")]),
        Reply(body="0123456789", close_after=4),
        OpenAIFake.large_model_list(),
    )

    def get() -> http.client.HTTPResponse:
        c = http.client.HTTPConnection("127.0.0.1", openai_fake.port, timeout=5)
        c.request("GET", "/v1/models", body=b"raw", headers={"X-Probe": "1"})
        return c.getresponse()

    chunked = get()
    assert chunked.getheader("Transfer-Encoding") == "chunked" and chunked.read() == b"abcd"
    cut = get()
    assert cut.getheader("Content-Length") == "10"
    try:
        cut.read()
        raise AssertionError("an early close must break the body")
    except http.client.IncompleteRead as e:
        assert e.partial == b"0123"
    big = get().read()
    assert len(big) > 2 * 1024 * 1024 and all(m["id"].startswith("gpt-") for m in json.loads(big)["data"])
    assert openai_fake.requests("/v1/models")[0].body == b"raw"
    assert openai_fake.requests("/v1/models")[0].header("x-probe") == "1"
