"""Secrets protected for the signed-in user.

A per-user master key (32 random bytes) lives in
``$XDG_DATA_HOME/KELO-Protect/user.key`` (``~/.local/share`` when the
variable is unset or not an absolute path). The folder must be a real folder
owned by the user with no access for group or others, and the key file a
regular file owned by the user, likewise owner-only and exactly 32 bytes,
opened without following links. Anything else is refused; nothing is
repaired. Only protecting creates the key, and creation is race-free: the key
is written to a temporary file opened with O_EXCL and then linked to its
final name, so whoever loses a race reads the winner's key.

A protected blob is, byte for byte:

    b"KLPB" | version 0x01 | key id (first 8 bytes of SHA-256(master key))
    | 12-byte random nonce | AES-256-GCM ciphertext | 16-byte tag

with bytes 0 to 24 as the associated data. The desktop program reads and
writes the same format, so files such as ``api-key.dpapi`` and
``vault-key.dpapi`` are shared between the two programs.
"""

from __future__ import annotations

import hashlib
import os
import pwd
import secrets
import stat
from pathlib import Path

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from kelo_clips.core import identity

MAGIC = identity.PROTECT_MAGIC
VERSION = 1
KEY_ID_SIZE = 8
NONCE_SIZE = 12
TAG_SIZE = 16
HEADER_SIZE = len(MAGIC) + 1 + KEY_ID_SIZE + NONCE_SIZE  # the associated data
MIN_BLOB_SIZE = HEADER_SIZE + TAG_SIZE
MASTER_KEY_SIZE = 32
KEY_FOLDER = identity.PROTECT_FOLDER
KEY_FILE = "user.key"

FAILURE = "Linux credential encryption failed: {}"


class ProtectionError(Exception):
    """Protecting or unprotecting failed; str() is a sentence without secrets."""

    def __init__(self, reason: str) -> None:
        super().__init__(FAILURE.format(reason))


# ----------------------------------------------------------------- the format
def key_id(master_key: bytes) -> bytes:
    return hashlib.sha256(master_key).digest()[:KEY_ID_SIZE]


def seal(master_key: bytes, nonce: bytes, data: bytes) -> bytes:
    """The blob for data under master_key with the given nonce."""
    if len(master_key) != MASTER_KEY_SIZE or len(nonce) != NONCE_SIZE:
        raise ProtectionError("the key or nonce has the wrong size")
    header = MAGIC + bytes([VERSION]) + key_id(master_key) + nonce
    return header + AESGCM(master_key).encrypt(nonce, data, header)


def open_sealed(master_key: bytes, blob: bytes) -> bytes:
    """The data inside a blob made with master_key; refuses anything else."""
    if len(blob) < MIN_BLOB_SIZE:
        raise ProtectionError("the protected data is too short")
    if blob[:4] != MAGIC or blob[4] != VERSION:
        raise ProtectionError("the protected data has an unknown format")
    if blob[5:13] != key_id(master_key):
        raise ProtectionError("the data was protected with another key")
    header = blob[:HEADER_SIZE]
    try:
        return AESGCM(master_key).decrypt(blob[13:HEADER_SIZE], blob[HEADER_SIZE:], header)
    except InvalidTag:
        raise ProtectionError("the protected data has been altered") from None


# -------------------------------------------------------------- the master key
def _home() -> Path:
    home = os.environ.get("HOME", "")
    return Path(home) if os.path.isabs(home) else Path(pwd.getpwuid(os.getuid()).pw_dir)


def master_key_path() -> Path:
    """The user's master key; environment variables count only when they hold
    an absolute path."""
    base = os.environ.get("XDG_DATA_HOME", "")
    root = Path(base) if os.path.isabs(base) else _home() / ".local" / "share"
    return root / KEY_FOLDER / KEY_FILE


def _owner_only(st: os.stat_result) -> bool:
    return st.st_uid == os.geteuid() and stat.S_IMODE(st.st_mode) & 0o077 == 0


def _check_folder(folder: Path) -> None:
    try:
        st = os.lstat(folder)
    except FileNotFoundError:
        raise ProtectionError("the key folder does not exist") from None
    except OSError as e:
        raise ProtectionError(f"the key folder cannot be read ({e.strerror})") from None
    if not stat.S_ISDIR(st.st_mode):
        raise ProtectionError("the key folder is not a folder")
    if not _owner_only(st):
        raise ProtectionError("the key folder is not private to this user")


def _read_key(path: Path) -> bytes:
    """The master key; FileNotFoundError when there is none."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK)
    except FileNotFoundError:
        raise
    except OSError as e:
        raise ProtectionError(f"the key file cannot be opened ({e.strerror})") from None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise ProtectionError("the key file is not a regular file")
        if not _owner_only(st):
            raise ProtectionError("the key file is not private to this user")
        data = os.read(fd, MASTER_KEY_SIZE + 1)
    finally:
        os.close(fd)
    if len(data) != MASTER_KEY_SIZE:
        raise ProtectionError("the key file has the wrong size")
    return data


def _make_folders(folder: Path) -> None:
    missing = []
    p = folder
    while not p.exists() and not p.is_symlink() and p != p.parent:
        missing.append(p)
        p = p.parent
    for p in reversed(missing):
        try:
            os.mkdir(p, 0o700)
            os.chmod(p, 0o700)
        except FileExistsError:
            pass
        except OSError as e:
            raise ProtectionError(f"the key folder cannot be created ({e.strerror})") from None


def _create_key(path: Path) -> None:
    """Writes a fresh key unless another process got there first."""
    tmp = path.with_name(f".{KEY_FILE}.{secrets.token_hex(8)}.tmp")
    try:
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    except OSError as e:
        raise ProtectionError(f"the key file cannot be created ({e.strerror})") from None
    try:
        try:
            os.fchmod(fd, 0o600)
            os.write(fd, secrets.token_bytes(MASTER_KEY_SIZE))
            os.fsync(fd)
        finally:
            os.close(fd)
        try:
            os.link(tmp, path)
        except FileExistsError:
            pass  # another process made the key first: use that one
        _sync_folder(path.parent)
    except OSError as e:
        raise ProtectionError(f"the key file cannot be written ({e.strerror})") from None
    finally:
        try:
            os.unlink(tmp)
        except OSError:
            pass


def _sync_folder(folder: Path) -> None:
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def load_master_key(create: bool = False) -> bytes:
    path = master_key_path()
    if create:
        _make_folders(path.parent)
    _check_folder(path.parent)
    try:
        return _read_key(path)
    except FileNotFoundError:
        if not create:
            raise ProtectionError("there is no key for this user") from None
    _create_key(path)
    try:
        return _read_key(path)
    except FileNotFoundError:
        raise ProtectionError("the key file disappeared") from None


# ------------------------------------------------------------------ protection
def protect(data: bytes) -> bytes:
    """Protects data for this user, creating the user's key when needed."""
    return seal(load_master_key(create=True), secrets.token_bytes(NONCE_SIZE), data)


def unprotect(blob: bytes) -> bytes:
    """The data protected in blob; ProtectionError when it cannot be had."""
    if len(blob) < MIN_BLOB_SIZE:
        raise ProtectionError("the protected data is too short")
    return open_sealed(load_master_key(), blob)


def write_protected_file(path: Path, data: bytes) -> None:
    """Protects data into path atomically, owner-only: readers see the old
    file or the new one, never a part."""
    blob = protect(data)
    path = Path(path)
    tmp = path.with_name(f".{path.name}.{secrets.token_hex(8)}.tmp")
    try:
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        try:
            os.fchmod(fd, 0o600)
            view = memoryview(blob)
            while view:
                view = view[os.write(fd, view) :]
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(tmp, path)
        _sync_folder(path.parent)
    except OSError as e:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise ProtectionError(f"the protected file cannot be written ({e.strerror})") from None


def read_protected_file(path: Path) -> bytes:
    """The data protected in the file at path."""
    try:
        blob = Path(path).read_bytes()
    except OSError as e:
        raise ProtectionError(f"the protected file cannot be read ({e.strerror})") from None
    return unprotect(blob)
