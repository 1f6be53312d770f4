"""Follows the OpenAI key that the desktop program stores.

The desktop program keeps its key protected in `api-key.dpapi` inside its
data folder (`KELO_DESKTOP_PROFILE`). The worker remembers that file's
modification time and, on each refresh, picks up a new key or forgets a
deleted one, so a key saved or removed in the desktop program takes effect
without restarting the worker. The key only ever lives in this process's
environment: it is never written anywhere or returned by an endpoint.
"""

from __future__ import annotations

import os
import threading
from pathlib import Path

from kelo_clips.core import identity
from kelo_clips.vault import credential_protection

KEY_FILE_NAME = identity.DESKTOP_KEY_FILE
KEY_VARIABLE = "OPENAI_API_KEY"
SECRET_KEY_PREFIX = "sk-"


def looks_like_secret_key(text: str) -> bool:
    return text.startswith(SECRET_KEY_PREFIX) and 20 <= len(text) <= 8192


def openai_key() -> str:
    return os.environ.get(KEY_VARIABLE, "")


class DesktopKeyRefresh:
    _ABSENT = None

    def __init__(self) -> None:
        profile = os.environ.get("KELO_DESKTOP_PROFILE", "")
        self._file: Path | None = Path(profile) / KEY_FILE_NAME if profile and os.path.isabs(profile) else None
        self._lock = threading.Lock()
        self._seen = self._modified() if self._file else self._ABSENT

    def _modified(self) -> int | None:
        assert self._file is not None
        try:
            return self._file.stat().st_mtime_ns
        except FileNotFoundError:
            return self._ABSENT

    def refresh(self) -> None:
        if self._file is None:
            return
        with self._lock:
            try:
                current = self._modified()
            except OSError:
                return
            if current == self._seen:
                return
            if current is self._ABSENT:
                os.environ.pop(KEY_VARIABLE, None)
                self._seen = self._ABSENT
                return
            try:
                key = credential_protection.unprotect(self._file.read_bytes()).decode("utf-8")
            except Exception:
                # Keep the previous key; the next refresh reads the file again.
                return
            if not looks_like_secret_key(key):
                return
            os.environ[KEY_VARIABLE] = key
            self._seen = current
