"""Preferences: validation, the stored file and loading at start."""

from __future__ import annotations

import json
import stat
import threading
from pathlib import Path

import pytest

from kelo_harness import Kelo

INVALID = "Choose a text model and keep personal instructions under 4,000 characters."


@pytest.mark.parametrize(
    "body, status, saved_model",
    [
        ({"model": "  gpt-5-mini  "}, 200, "gpt-5-mini"),
        ({"model": "\u00a0o4-mini\u3000"}, 200, "o4-mini"),
        ({"model": "gpt-5"}, 200, "gpt-5"),
        ({"model": "o3"}, 200, "o3"),
        ({"model": "gpt-4o-mini-tts"}, 400, None),
        ({"model": "gpt-image-1"}, 400, None),
        ({"model": "gpt-4o-transcribe"}, 400, None),
        ({"model": "text-embedding-3-small"}, 400, None),
        ({"model": "gpt-realtime"}, 400, None),
        ({"model": "o0"}, 400, None),
        ({"model": "GPT-5"}, 400, None),
        ({"model": ""}, 400, None),
        ({"model": "gpt-5", "instructions": "x" * 4000}, 200, "gpt-5"),
        ({"model": "gpt-5", "instructions": "x" * 4001}, 400, None),
        ({"model": "gpt-5", "instructions": "\u00e9" * 2001}, 400, None),
        ({"model": "gpt-5", "language": "x" * 35}, 200, "gpt-5"),
        ({"model": "gpt-5", "language": "x" * 36}, 400, None),
        ({"model": "gpt-5", "voice": "v" * 150}, 200, "gpt-5"),
        ({"model": "gpt-5", "voice": "v" * 151}, 400, None),
    ],
)
def test_validation(kelo: Kelo, body: dict, status: int, saved_model: str | None) -> None:
    r = kelo.put("/api/preferences", json=body)
    assert r.status_code == status, r.text
    if status == 400:
        assert r.json() == {"error": INVALID}
        assert not kelo.data_file("preferences.json").exists()
    else:
        assert r.json()["model"] == saved_model
        assert kelo.get("/api/status").json()["model"] == saved_model


def test_saved_file_form(kelo: Kelo) -> None:
    r = kelo.put("/api/preferences", json={"voice": "Daniel", "model": "gpt-5", "webSearch": False, "extra": 1})
    assert r.status_code == 200
    assert r.json() == {
        "model": "gpt-5",
        "instructions": "",
        "speakReplies": False,
        "language": "",
        "voice": "Daniel",
        "webSearch": False,
    }
    path = kelo.data_file("preferences.json")
    text = path.read_text()
    assert text == json.dumps(r.json(), indent=2)
    assert not text.endswith("\n")
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert [p.name for p in kelo.data_dir.iterdir()] == ["preferences.json"]
    assert kelo.get("/api/preferences").json() == r.json()
    # A PUT replaces every member: without webSearch the member is gone (web search on).
    kelo.put("/api/preferences", json={"model": "gpt-5"})
    assert "webSearch" not in json.loads(path.read_text())


def test_preferences_survive_a_restart(tmp_path: Path) -> None:
    with Kelo(data_dir=tmp_path) as k:
        k.put("/api/preferences", json={"model": "o3", "instructions": "Be brief.", "workspaceAccess": False})
    with Kelo(data_dir=tmp_path) as k:
        prefs = k.get("/api/preferences").json()
        assert prefs["model"] == "o3" and prefs["instructions"] == "Be brief." and prefs["workspaceAccess"] is False
        assert prefs["language"] == ""
        assert k.get("/api/status").json()["model"] == "o3"


@pytest.mark.parametrize(
    "content",
    [
        '{"model": "gpt-image-1", "language": "de"}',
        '{"model": "gpt-5", "instructions": "' + "x" * 4001 + '"}',
        '{"model": "gpt-5"',
        '{"model": "gpt-5", "speakReplies": "yes"}',
    ],
    ids=["invalid-model", "long-instructions", "truncated", "wrong-type"],
)
def test_unusable_file_is_ignored_and_kept(tmp_path: Path, content: str) -> None:
    path = tmp_path / "preferences.json"
    path.write_text(content)
    with Kelo(data_dir=tmp_path) as k:
        prefs = k.get("/api/preferences").json()
        assert prefs == {
            "model": "gpt-5-mini",
            "instructions": "",
            "speakReplies": False,
            "language": "en-US",
            "voice": "",
        }
    assert path.read_text() == content


def test_failed_save_changes_nothing(tmp_path: Path) -> None:
    data = tmp_path / "data"
    with Kelo(data_dir=data) as k:
        k.put("/api/preferences", json={"model": "o3"})
        (data / "preferences.json").unlink()
        (data / "preferences.json").mkdir()  # a folder in the way: the rename fails
        r = k.put("/api/preferences", json={"model": "gpt-5"})
        assert r.status_code == 500 and r.json() == {"error": "Could not save preferences on this device."}
        assert k.get("/api/preferences").json()["model"] == "o3"
        assert sorted(p.name for p in data.iterdir()) == ["preferences.json"]


def test_concurrent_saves_never_mix(kelo: Kelo) -> None:
    bodies = [
        {"model": "gpt-5", "instructions": "a" * 3000, "voice": "A"},
        {"model": "o3", "instructions": "b" * 3000, "language": "fr-FR"},
    ]

    def save(body: dict) -> None:
        for _ in range(20):
            assert kelo.put("/api/preferences", json=body).status_code == 200

    threads = [threading.Thread(target=save, args=(b,)) for b in bodies]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stored = json.loads(kelo.data_file("preferences.json").read_text())
    expected = [{"instructions": "", "speakReplies": False, "language": "", "voice": "", **b} for b in bodies]
    assert stored in expected
    assert kelo.get("/api/preferences").json() == stored
