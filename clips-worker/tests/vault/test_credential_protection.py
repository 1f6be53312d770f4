from __future__ import annotations

import json
import os
import stat
import threading
from collections.abc import Callable
from pathlib import Path

import pytest

from kelo_clips.vault import credential_protection as cp

VECTORS = json.loads((Path(__file__).resolve().parents[3] / "tests" / "vectors" / "secret_box.json").read_text())


@pytest.fixture
def data_home(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    home = tmp_path / "data-home"
    monkeypatch.setenv("XDG_DATA_HOME", str(home))
    return home


def mode(p: Path) -> int:
    return stat.S_IMODE(os.lstat(p).st_mode)


@pytest.mark.parametrize("v", VECTORS["vectors"], ids=lambda v: v["name"])
def test_shared_vectors(v: dict[str, str]) -> None:
    key, nonce, plain, blob = (bytes.fromhex(v[k]) for k in ("master_key", "nonce", "plaintext", "blob"))
    assert cp.seal(key, nonce, plain) == blob
    assert cp.open_sealed(key, blob) == plain


@pytest.mark.parametrize("v", VECTORS["refused"], ids=lambda v: v["name"])
def test_shared_tampering_table_is_refused(v: dict[str, str]) -> None:
    with pytest.raises(cp.ProtectionError, match="^Linux credential encryption failed: "):
        cp.open_sealed(bytes.fromhex(v["master_key"]), bytes.fromhex(v["blob"]))


def test_protect_creates_a_private_key_and_round_trips(data_home: Path) -> None:
    key_file = data_home / "KELO-Protect" / "user.key"
    with pytest.raises(cp.ProtectionError):
        cp.unprotect(bytes(60))
    assert not key_file.exists(), "only protecting creates the key"

    blob = cp.protect(b"secret")
    assert blob[:5] == b"KLPB\x01" and len(blob) == 25 + 6 + 16
    assert mode(key_file.parent) == 0o700 and mode(key_file) == 0o600
    assert cp.unprotect(blob) == b"secret"
    assert cp.protect(b"secret") != blob, "every blob has its own nonce"
    assert not [p for p in key_file.parent.iterdir() if p.name != "user.key"], "no temporary file left"


def test_relative_data_home_is_ignored(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("XDG_DATA_HOME", "relative/place")
    monkeypatch.setenv("HOME", str(tmp_path))
    assert cp.master_key_path() == tmp_path / ".local/share/KELO-Protect/user.key"


def _loosen_key(key: Path) -> None:
    key.chmod(0o644)


def _key_as_link(key: Path) -> None:
    real = key.with_name("real.key")
    key.rename(real)
    key.symlink_to(real)


def _loosen_folder(key: Path) -> None:
    key.parent.chmod(0o755)


def _folder_as_link(key: Path) -> None:
    real = key.parent.with_name("real-folder")
    key.parent.rename(real)
    key.parent.symlink_to(real)


def _short_key(key: Path) -> None:
    key.write_bytes(key.read_bytes()[:31])


def _key_is_folder(key: Path) -> None:
    key.unlink()
    key.mkdir(mode=0o700)


@pytest.mark.parametrize(
    "spoil",
    [_loosen_key, _key_as_link, _loosen_folder, _folder_as_link, _short_key, _key_is_folder],
    ids=lambda f: f.__name__.strip("_"),
)
def test_unsafe_key_storage_is_refused_and_left_alone(data_home: Path, spoil: Callable[[Path], None]) -> None:
    key = data_home / "KELO-Protect" / "user.key"
    blob = cp.protect(b"secret")
    spoil(key)
    before = {p.name: (os.lstat(p).st_mode, p.is_symlink()) for p in key.parent.parent.rglob("*")}
    with pytest.raises(cp.ProtectionError):
        cp.unprotect(blob)
    with pytest.raises(cp.ProtectionError):
        cp.protect(b"other")
    after = {p.name: (os.lstat(p).st_mode, p.is_symlink()) for p in key.parent.parent.rglob("*")}
    assert after == before, "nothing is repaired silently"


def test_racing_first_use_agrees_on_one_key(data_home: Path) -> None:
    start = threading.Barrier(8)
    blobs: list[bytes] = []
    errors: list[Exception] = []

    def worker() -> None:
        start.wait()
        try:
            blobs.append(cp.protect(b"same"))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len({b[5:13] for b in blobs}) == 1, "all blobs carry the same key id"
    assert all(cp.unprotect(b) == b"same" for b in blobs)


def test_protected_file_is_written_whole_and_private(data_home: Path, tmp_path: Path) -> None:
    target = tmp_path / "vault-key.dpapi"
    target.write_bytes(b"old")
    cp.write_protected_file(target, b"new secret")
    assert mode(target) == 0o600
    assert cp.read_protected_file(target) == b"new secret"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["data-home", "vault-key.dpapi"]
