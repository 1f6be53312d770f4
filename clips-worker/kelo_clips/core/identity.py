"""The worker's version and port, read from `identity.json` beside the package.

The desktop program's build reads the same file, so the two programs always
agree on which worker they speak to and where it listens.
"""

from __future__ import annotations

import json
from pathlib import Path

_IDENTITY = json.loads((Path(__file__).resolve().parents[1] / "identity.json").read_text(encoding="utf-8"))

VERSION: str = _IDENTITY["version"]
PORT: int = _IDENTITY["port"]
