"""The values the worker shares with the desktop program, read from
`identity.json` beside the package: the worker's version and port, the
desktop's port, the default model and the names of protected secrets.

The desktop program's build reads the same file, so the two programs always
agree on which worker they speak to, where each listens, and how the secrets
they share are stored.
"""

from __future__ import annotations

import json
from pathlib import Path

_IDENTITY = json.loads((Path(__file__).resolve().parents[1] / "identity.json").read_text(encoding="utf-8"))
_PROTECTION = _IDENTITY["protection"]

VERSION: str = _IDENTITY["version"]
PORT: int = _IDENTITY["port"]
DESKTOP_PORT: int = _IDENTITY["desktopPort"]
DEFAULT_MODEL: str = _IDENTITY["defaultModel"]
# Protected secrets: the master key's folder under the data home, the first
# bytes of every protected file, and the files of the two programs.
PROTECT_FOLDER: str = _PROTECTION["folder"]
PROTECT_MAGIC: bytes = _PROTECTION["magic"].encode("ascii")
DESKTOP_KEY_FILE: str = _PROTECTION["desktopKeyFile"]
VAULT_KEY_FILE: str = _PROTECTION["vaultKeyFile"]
