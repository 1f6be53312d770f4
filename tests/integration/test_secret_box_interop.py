"""Protected files shared by KELO and the clips worker's module: both accept
the same good blob and both refuse the same tampered blobs and unsafe key
files. (Blobs written by one and read by the other: test_apikey.py.)"""

from __future__ import annotations

import json
import os
from collections.abc import Callable
from pathlib import Path

import pytest

from kelo_clips.vault import credential_protection
from kelo_harness import ROOT, Kelo

VECTORS = json.loads((ROOT / "tests" / "vectors" / "secret_box.json").read_text())
GOOD = next(v for v in VECTORS["vectors"] if v["name"] == "short ascii text")


def _loosen_key(key: Path) -> None:
    key.chmod(0o644)


def _key_as_link(key: Path) -> None:
    real = key.with_name("elsewhere.key")
    key.rename(real)
    key.symlink_to(real)


CASES: list[tuple[str, str, Callable[[Path], None] | None]] = [
    *[(v["name"], v["blob"], None) for v in VECTORS["refused"] if v["master_key"] == GOOD["master_key"]],
    ("key file 0644", GOOD["blob"], _loosen_key),
    ("key file a symbolic link", GOOD["blob"], _key_as_link),
]


def prepare(tmp: Path, blob_hex: str, monkeypatch: pytest.MonkeyPatch) -> tuple[Path, Path]:
    """A data home holding the vectors' master key and a data folder holding
    the blob as the stored OpenAI key."""
    data_home, data_dir = tmp / "share", tmp / "data"
    folder = data_home / "KELO-Protect"
    folder.mkdir(parents=True)
    folder.chmod(0o700)
    key = folder / "user.key"
    fd = os.open(key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, bytes.fromhex(GOOD["master_key"]))
    os.close(fd)
    data_dir.mkdir()
    (data_dir / "api-key.dpapi").write_bytes(bytes.fromhex(blob_hex))
    monkeypatch.setenv("XDG_DATA_HOME", str(data_home))
    return key, data_dir


def kelo_has_key(data_dir: Path, data_home: Path) -> bool:
    with Kelo(data_dir=data_dir, env={"XDG_DATA_HOME": str(data_home)}) as k:
        return bool(k.get("/api/status").json()["openai"])


def test_both_read_the_good_blob(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    key, data_dir = prepare(tmp_path, GOOD["blob"], monkeypatch)
    assert credential_protection.read_protected_file(data_dir / "api-key.dpapi") == bytes.fromhex(GOOD["plaintext"])
    assert kelo_has_key(data_dir, key.parent.parent)


@pytest.mark.parametrize("name, blob, spoil", CASES, ids=[c[0] for c in CASES])
def test_both_refuse(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, name: str, blob: str, spoil: Callable[[Path], None] | None
) -> None:
    key, data_dir = prepare(tmp_path, blob, monkeypatch)
    if spoil:
        spoil(key)
    with pytest.raises(credential_protection.ProtectionError):
        credential_protection.read_protected_file(data_dir / "api-key.dpapi")
    assert not kelo_has_key(data_dir, key.parent.parent), name
    assert (data_dir / "api-key.dpapi").read_bytes() == bytes.fromhex(blob), "a refused file is left as it is"
