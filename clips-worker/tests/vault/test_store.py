from __future__ import annotations

import os
import stat
import threading
from pathlib import Path

import pytest
from cryptography.fernet import Fernet

from kelo_clips.vault import credential_protection
from kelo_clips.vault.store import UNLOCK_FAILED, UNREADABLE, Vault, VaultError

SECRET = "refresh-token-do-not-leak-0001"


@pytest.fixture
def folder(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data-home"))
    return tmp_path / "data" / ".local"


def mode(path: Path) -> int:
    return stat.S_IMODE(os.lstat(path).st_mode)


def test_entries_round_trip_encrypted_and_private(folder: Path) -> None:
    folder.mkdir(parents=True, mode=0o755)
    os.chmod(folder, 0o755)
    vault = Vault(folder)
    assert vault.get("youtube") is None
    vault.save("youtube", {"refresh_token": SECRET})
    vault.save("tiktok", {"open_id": "x"})
    vault.delete("tiktok")
    vault.delete("never-saved")

    reopened = Vault(folder)
    assert reopened.get("youtube") == {"refresh_token": SECRET}
    assert reopened.get("tiktok") is None
    assert sorted(p.name for p in folder.iterdir()) == ["vault-key.dpapi", "vault.bin"]
    assert mode(folder) == 0o700
    assert all(mode(p) == 0o600 for p in folder.iterdir())
    assert SECRET.encode() not in (folder / "vault.bin").read_bytes()
    # The key file is a blob of the shared protection format, not a clear key.
    key = credential_protection.read_protected_file(folder / "vault-key.dpapi")
    assert Fernet(key).decrypt((folder / "vault.bin").read_bytes()).startswith(b"{")


def test_clear_key_of_an_older_worker_is_moved_into_protection(folder: Path) -> None:
    folder.mkdir(parents=True)
    key = Fernet.generate_key()
    (folder / "vault.key").write_bytes(key + b"\n")
    (folder / "vault.bin").write_bytes(Fernet(key).encrypt(b'{"facebook": {"page_id": "1"}}'))

    assert Vault(folder).get("facebook") == {"page_id": "1"}
    assert not (folder / "vault.key").exists()
    assert credential_protection.read_protected_file(folder / "vault-key.dpapi") == key


@pytest.mark.parametrize(
    "damage, message",
    [
        ("vault.bin", UNREADABLE),
        ("vault-key.dpapi", UNLOCK_FAILED),
    ],
)
def test_a_vault_that_cannot_be_read_is_never_overwritten(folder: Path, damage: str, message: str) -> None:
    Vault(folder).save("youtube", {"refresh_token": SECRET})
    (folder / damage).write_bytes(b"not what was written")
    before = {p.name: p.read_bytes() for p in folder.iterdir()}

    vault = Vault(folder)
    for attempt in (lambda: vault.get("youtube"), lambda: vault.save("tiktok", {}), lambda: vault.delete("youtube")):
        with pytest.raises(VaultError) as refused:
            attempt()
        assert str(refused.value) == message
    assert {p.name: p.read_bytes() for p in folder.iterdir()} == before


def test_concurrent_saves_keep_every_entry(folder: Path) -> None:
    vault = Vault(folder)

    def save(n: int) -> None:
        for round_ in range(5):
            vault.save(f"entry-{n}", round_)

    threads = [threading.Thread(target=save, args=(n,)) for n in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert {f"entry-{n}": Vault(folder).get(f"entry-{n}") for n in range(8)} == {f"entry-{n}": 4 for n in range(8)}
