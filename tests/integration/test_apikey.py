"""The OpenAI key: saving, loading, removing, the model list and the
connection test, against the OpenAI fake."""

from __future__ import annotations

import stat
import threading
import time
from collections.abc import Iterator
from pathlib import Path

import pytest

from kelo_clips.vault import credential_protection
from kelo_harness import Kelo
from openai_fake import OpenAIFake, Reply, openai_error

CONNECTED = (
    "Connected to OpenAI. You can now start a chat. This check doesn't verify remaining credit or billing limits."
)


def make_key(tag: str = "a") -> str:
    """A well-formed secret key that is no real key."""
    return "sk-" + "test" + tag * 40


class Setup:
    """One test's OpenAI fake, user data home and KELO data directory; every
    KELO started here is checked for leaked keys in its standard error."""

    def __init__(self, tmp: Path, fake: OpenAIFake) -> None:
        self.fake = fake
        self.data_dir = tmp / "data"
        self.data_home = tmp / "share"
        self.secrets: set[str] = set()
        self._started: list[Kelo] = []

    def kelo(self, **env: str) -> Kelo:
        k = Kelo(
            data_dir=self.data_dir,
            env={"KELO_OPENAI_BASE_URL": self.fake.api_base, "XDG_DATA_HOME": str(self.data_home), **env},
        )
        self._started.append(k)
        return k.start()

    def finish(self) -> None:
        for k in self._started:
            k.stop()
            log = k.stderr()
            for s in self.secrets:
                assert s not in log and s[8:30] not in log, "a key reached the log"

    def key_file(self) -> Path:
        return self.data_dir / "api-key.dpapi"


@pytest.fixture
def setup(tmp_path: Path, openai_fake: OpenAIFake, monkeypatch: pytest.MonkeyPatch) -> Iterator[Setup]:
    s = Setup(tmp_path, openai_fake)
    monkeypatch.setenv("XDG_DATA_HOME", str(s.data_home))  # for the worker's module in this process
    yield s
    s.finish()


def connect(k: Kelo, key: str, persist: bool = True, **extra: object) -> dict:
    r = k.post("/api/settings", json={"key": key, "persist": persist, **extra})
    assert r.status_code == 200, r.text
    return r.json()


def test_saved_key_is_protected_reloaded_and_shared_with_the_worker(setup: Setup) -> None:
    key = make_key()
    setup.secrets.add(key)
    k = setup.kelo()
    assert connect(k, f'  export OPENAI_API_KEY="{key}"\n') == {"saved": True, "openai": True}
    blob = setup.key_file().read_bytes()
    assert blob.startswith(b"KLPB") and key.encode() not in blob
    assert stat.S_IMODE(setup.key_file().stat().st_mode) == 0o600
    assert credential_protection.read_protected_file(setup.key_file()).decode() == key
    k.stop()

    # The next start loads the stored key and uses it.
    k = setup.kelo()
    assert k.get("/api/status").json()["openai"] is True
    assert k.get("/api/models").status_code == 200
    assert setup.fake.requests("/v1/models")[-1].header("Authorization") == f"Bearer {key}"
    k.stop()

    # A key written by the worker's module is read by the next start.
    other = make_key("b")
    setup.secrets.add(other)
    credential_protection.write_protected_file(setup.key_file(), other.encode())
    k = setup.kelo()
    k.get("/api/models")
    assert setup.fake.requests("/v1/models")[-1].header("Authorization") == f"Bearer {other}"


def test_environment_key_wins_over_the_stored_one(setup: Setup) -> None:
    stored, env_key = make_key("s"), make_key("e")
    setup.secrets |= {stored, env_key}
    k = setup.kelo()
    connect(k, stored)
    k.stop()
    k = setup.kelo(OPENAI_API_KEY=env_key)
    k.get("/api/models")
    assert setup.fake.requests("/v1/models")[-1].header("Authorization") == f"Bearer {env_key}"
    # Removing clears the environment's key for this run too.
    assert k.delete("/api/settings/key").json() == {"removed": True}
    assert not setup.key_file().exists()
    assert k.get("/api/status").json()["openai"] is False


def test_settings_validation_and_model_only_changes(setup: Setup) -> None:
    key = make_key()
    setup.secrets.add(key)
    k = setup.kelo()
    r = k.post("/api/settings", json={"key": "sk-abc\u2026wxyz"})
    assert r.status_code == 400 and r.json()["code"] == "key_format"
    assert r.json()["error"].startswith("This is a shortened or hidden key.")
    r = k.post("/api/settings", json={"key": key, "model": "gpt-image-1"})
    assert (r.status_code, r.json()) == (400, {"error": "Choose a valid OpenAI text model."})
    assert k.post("/api/settings", json={"key": 5}).status_code == 400
    assert k.get("/api/status").json()["openai"] is False

    # Kept in memory only: no key file.
    assert connect(k, key, persist=False) == {"saved": True, "openai": True}
    assert not setup.key_file().exists()
    assert k.post("/api/openai/test").status_code == 200
    assert k.get("/api/status").json()["verified"] is True

    # A blank key with a model changes only the model, and the test must be run again.
    assert connect(k, " \t", model=" gpt-5 ") == {"saved": True, "openai": True}
    status = k.get("/api/status").json()
    assert (status["model"], status["verified"], status["openai"]) == ("gpt-5", False, True)
    assert k.get("/api/preferences").json()["model"] == "gpt-5"
    k.get("/api/models")
    assert setup.fake.requests("/v1/models")[-1].header("Authorization") == f"Bearer {key}"


def test_failed_protection_changes_nothing(setup: Setup) -> None:
    key = make_key()
    setup.secrets.add(key)
    folder = setup.data_home / "KELO-Protect"
    folder.mkdir(parents=True, mode=0o755)
    folder.chmod(0o755)  # not private: refused, and left as it is
    k = setup.kelo()
    r = k.post("/api/settings", json={"key": key, "persist": True, "model": "gpt-5"})
    assert (r.status_code, r.json()) == (500, {"error": "Linux could not encrypt this key."})
    assert not setup.key_file().exists() and not (setup.data_dir / "preferences.json").exists()
    assert stat.S_IMODE(folder.stat().st_mode) == 0o755
    status = k.get("/api/status").json()
    assert (status["openai"], status["model"]) == (False, "gpt-5-mini")


def test_model_list(setup: Setup) -> None:
    key = make_key()
    setup.secrets.add(key)
    k = setup.kelo()
    assert k.get("/api/models").json() == {"error": "Save an OpenAI key first."}
    connect(k, key, persist=False)
    r = k.get("/api/models")
    assert r.status_code == 200
    assert r.json() == {"models": ["gpt-4o", "gpt-4o-mini", "gpt-5", "gpt-5-mini", "o3-mini", "o4-mini"]}

    malformed = [
        Reply(body="{not json"),
        Reply(body={"data": [{"id": 7}]}),
        Reply(body=["gpt-5"]),
        OpenAIFake.large_model_list(),
        Reply(body='{"data": []}' + " " * 100, close_after=20),
    ]
    cases = [
        (openai_error(401, "bad key"), "OpenAI rejected the API key. Check Settings and use a valid key."),
        (openai_error(403, "no"), "OpenAI access denied. Check this API project's permissions."),
        (
            openai_error(429, "slow down"),
            "OpenAI rate or billing limit reached. Check API billing and try again later.",
        ),
        (Reply(status=500), "OpenAI request failed (HTTP 500). Try again later."),
        *[(m, "Could not read model catalog.") for m in malformed],
    ]
    for reply, message in cases:
        setup.fake.script("GET", "/v1/models", reply)
        r = k.get("/api/models")
        assert (r.status_code, r.json()) == (502, {"error": message}), reply
    setup.fake.script("GET", "/v1/models", Reply(body={"object": "list"}))
    assert k.get("/api/models").json() == {"models": []}


def test_unreachable_service(setup: Setup) -> None:
    key = make_key()
    setup.secrets.add(key)
    setup.fake.stop()
    k = setup.kelo()
    connect(k, key, persist=False)
    assert k.get("/api/models").json() == {"error": "Could not load available models."}
    r = k.post("/api/openai/test")
    assert (r.status_code, r.json()) == (502, {"error": "Could not reach OpenAI. Check internet access."})


def test_connection_test(setup: Setup) -> None:
    key = make_key()
    setup.secrets.add(key)
    k = setup.kelo()
    r = k.post("/api/openai/test")
    assert (r.status_code, r.json()) == (400, {"error": "Save your OpenAI API key in Settings first."})
    connect(k, key, persist=False)
    r = k.post("/api/openai/test", data="ignored")
    assert (r.status_code, r.json()) == (200, {"verified": True, "model": "gpt-5-mini", "message": CONNECTED})
    assert setup.fake.requests()[-1].path == "/v1/models/gpt-5-mini"
    assert k.get("/api/status").json()["verified"] is True

    cases = [
        (404, "Selected model not available to this API project."),
        (403, "OpenAI access denied (403). Check project permissions."),
        (401, "OpenAI rejected the API key (401). Create a new key in your OpenAI API project."),
        (429, "OpenAI did not accept this key or model access. Check your API key, project and billing."),
    ]
    for status, message in cases:
        setup.fake.script("GET", "/v1/models/{id}", openai_error(status, "no"))
        r = k.post("/api/openai/test")
        assert (r.status_code, r.json()) == (502, {"error": message})
    # A failed test does not take back an earlier success for the same key and model.
    assert k.get("/api/status").json()["verified"] is True

    # A model change resets the flag.
    connect(k, "", model="o4-mini")
    assert k.get("/api/status").json()["verified"] is False


def test_key_changed_during_the_test_is_not_verified(setup: Setup) -> None:
    first, second = make_key("f"), make_key("g")
    setup.secrets |= {first, second}
    k = setup.kelo()
    connect(k, first, persist=False)
    setup.fake.script("GET", "/v1/models/{id}", Reply(body={"id": "gpt-5-mini"}, delay=1.0))
    result: dict[str, object] = {}
    t = threading.Thread(target=lambda: result.update(r=k.post("/api/openai/test")))
    t.start()
    deadline = time.monotonic() + 5
    while not setup.fake.requests("/v1/models/gpt-5-mini") and time.monotonic() < deadline:
        time.sleep(0.02)
    connect(k, second, persist=False)
    t.join()
    assert result["r"].status_code == 200  # type: ignore[attr-defined]
    assert k.get("/api/status").json()["verified"] is False


def test_remove_key(setup: Setup) -> None:
    key = make_key()
    setup.secrets.add(key)
    k = setup.kelo()
    connect(k, key)
    assert k.delete("/api/settings/key").json() == {"removed": True}
    assert not setup.key_file().exists()
    assert k.get("/api/status").json()["openai"] is False
    assert k.delete("/api/settings/key").json() == {"removed": True}  # no file: still fine

    # A key file that cannot be removed keeps the key in memory.
    connect(k, key, persist=False)
    setup.key_file().mkdir()
    (setup.key_file() / "keep").write_text("x")
    r = k.delete("/api/settings/key")
    assert (r.status_code, r.json()) == (
        500,
        {"error": "Could not remove the saved key. Check this Linux account's access."},
    )
    assert k.get("/api/status").json()["openai"] is True


def test_configured_address_must_be_https_or_loopback(setup: Setup) -> None:
    key = make_key()
    setup.secrets.add(key)
    k = setup.kelo(KELO_OPENAI_BASE_URL="http://example.invalid/v1")
    connect(k, key, persist=False)
    assert k.get("/api/models").json() == {"error": "Could not load available models."}
    assert "must use https" in k.stderr()
