"""The local vault: every private setting of the worker in one encrypted file.

`vault.bin` holds one JSON object of all entries, encrypted as a Fernet token
(AES-128-CBC with HMAC-SHA256). Its key is kept in `vault-key.dpapi`,
protected for the signed-in user by the shared protection layer; a clear
`vault.key` left by an older worker is moved into the protected file on
first open and then removed. Both files are owner-only (0600) in an
owner-only folder (0700).

Every operation runs under one re-entrant lock and reads the whole file
again, so a caller can hold `lock` around a read and a later save to make
them one step (compare-and-save). Saves write `vault.tmp` and rename it over
`vault.bin`: readers see the old vault or the new one, never a part. A vault
that exists but cannot be decrypted is never overwritten.
"""

from __future__ import annotations

import base64
import binascii
import json
import os
import secrets
import threading
from pathlib import Path
from typing import Any

from cryptography.fernet import Fernet, InvalidToken

from kelo_clips.core import errors, identity
from kelo_clips.vault import credential_protection

VAULT_FILE = "vault.bin"
VAULT_TMP = "vault.tmp"
KEY_FILE = identity.VAULT_KEY_FILE
CLEAR_KEY_FILE = "vault.key"

UNLOCK_FAILED = "The Linux account could not unlock the local connection vault."
UNREADABLE = "The local connection vault could not be read. Nothing was changed."
UNWRITABLE = "The local connection vault could not be saved."


class VaultError(errors.DomainError):
    """The vault cannot be opened, read or written (a local file failure); the text is for the user."""


def _valid_fernet_key(key: bytes) -> bool:
    try:
        return len(base64.urlsafe_b64decode(key)) == 32
    except (binascii.Error, ValueError):
        return False


def _write_private(path: Path, data: bytes, *, exclusive: bool) -> None:
    flags = os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC | (os.O_EXCL if exclusive else os.O_TRUNC)
    fd = os.open(path, flags, 0o600)
    try:
        os.fchmod(fd, 0o600)
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view) :]
        os.fsync(fd)
    finally:
        os.close(fd)


def _sync_folder(folder: Path) -> None:
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


class Vault:
    def __init__(self, folder: Path) -> None:
        self.folder = Path(folder)
        self.lock = threading.RLock()
        self._fernet: Fernet | None = None

    # ------------------------------------------------------------------ key
    def _key(self) -> Fernet:
        with self.lock:
            if self._fernet is None:
                self._fernet = Fernet(self._load_key())
            return self._fernet

    def _load_key(self) -> bytes:
        try:
            self.folder.mkdir(parents=True, exist_ok=True, mode=0o700)
            os.chmod(self.folder, 0o700)
        except OSError:
            raise VaultError(UNLOCK_FAILED) from None
        protected = self.folder / KEY_FILE
        clear = self.folder / CLEAR_KEY_FILE
        if protected.exists():
            key = self._unprotect(protected)
        else:
            key = self._clear_key(clear) or Fernet.generate_key()
            self._protect_new(protected, key)
            # A race lost to another opener leaves its key in place: use that one.
            key = self._unprotect(protected)
        self._forget_clear_key(clear, key)
        return key

    def _unprotect(self, path: Path) -> bytes:
        try:
            key = credential_protection.read_protected_file(path)
        except credential_protection.ProtectionError:
            raise VaultError(UNLOCK_FAILED) from None
        if not _valid_fernet_key(key):
            raise VaultError(UNLOCK_FAILED)
        return key

    def _clear_key(self, path: Path) -> bytes | None:
        try:
            key = path.read_bytes().strip()
        except FileNotFoundError:
            return None
        except OSError:
            raise VaultError(UNLOCK_FAILED) from None
        if not _valid_fernet_key(key):
            # Generating a new key would make the existing vault unreadable.
            raise VaultError(UNLOCK_FAILED)
        return key

    def _protect_new(self, path: Path, key: bytes) -> None:
        tmp = self.folder / f"key-{secrets.token_hex(8)}.tmp"
        try:
            blob = credential_protection.protect(key)
            _write_private(tmp, blob, exclusive=True)
            try:
                os.link(tmp, path)
            except FileExistsError:
                pass
            _sync_folder(self.folder)
        except (OSError, credential_protection.ProtectionError):
            raise VaultError(UNLOCK_FAILED) from None
        finally:
            tmp.unlink(missing_ok=True)

    def _forget_clear_key(self, path: Path, key: bytes) -> None:
        """Removes a clear key once the protected file holds the same key."""
        try:
            if path.read_bytes().strip() == key:
                path.unlink()
        except OSError:
            pass

    # -------------------------------------------------------------- entries
    def _read_all(self) -> dict[str, Any]:
        fernet = self._key()
        try:
            token = (self.folder / VAULT_FILE).read_bytes()
        except FileNotFoundError:
            return {}
        except OSError:
            raise VaultError(UNREADABLE) from None
        try:
            entries = json.loads(fernet.decrypt(token))
        except (InvalidToken, ValueError):
            raise VaultError(UNREADABLE) from None
        if not isinstance(entries, dict):
            raise VaultError(UNREADABLE)
        return entries

    def _write_all(self, entries: dict[str, Any]) -> None:
        token = self._key().encrypt(json.dumps(entries, separators=(",", ":")).encode())
        tmp = self.folder / VAULT_TMP
        try:
            _write_private(tmp, token, exclusive=False)
            os.replace(tmp, self.folder / VAULT_FILE)
            _sync_folder(self.folder)
        except OSError:
            tmp.unlink(missing_ok=True)
            raise VaultError(UNWRITABLE) from None

    def get(self, name: str) -> Any:
        """The entry's value, or None when there is none."""
        with self.lock:
            return self._read_all().get(name)

    def save(self, name: str, value: Any) -> None:
        with self.lock:
            entries = self._read_all()
            entries[name] = value
            self._write_all(entries)

    def delete(self, name: str) -> None:
        with self.lock:
            entries = self._read_all()
            if name in entries:
                del entries[name]
                self._write_all(entries)
