"""Where the worker keeps its data, and its `.env` file.

The data root is `KELO_CLIPS_DATA_DIR` when set, else the code folder. Under
it: `work` (job scratch, uploads), `output` (finished clips and manifests)
and `.local` (the database and other private state). All three belong to the
user alone (0700), and so does everything the worker creates (files 0600).
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path

from dotenv import load_dotenv

CODE_DIR = Path(__file__).resolve().parents[2]


@dataclass(frozen=True)
class DataPaths:
    root: Path
    work: Path
    output: Path
    local: Path

    @property
    def database(self) -> Path:
        return self.local / "queue.sqlite3"


def load_env_file(code_dir: Path) -> None:
    """Lines of NAME=value from `.env`; variables already set win."""
    env_file = code_dir / ".env"
    if env_file.is_file():
        load_dotenv(env_file, override=False)


def keep_files_private() -> None:
    """From now on, what the worker and its tools create is for the user alone."""
    os.umask(0o077)


def data_paths(code_dir: Path) -> DataPaths:
    configured = os.environ.get("KELO_CLIPS_DATA_DIR", "").strip()
    root = Path(configured).expanduser().resolve() if configured else code_dir
    paths = DataPaths(root=root, work=root / "work", output=root / "output", local=root / ".local")
    for folder in (paths.work, paths.output, paths.local):
        folder.mkdir(parents=True, exist_ok=True, mode=0o700)
        # Folders made by an earlier version may be open to others.
        if folder.stat().st_mode & 0o077:
            folder.chmod(0o700)
    return paths


def env_flag(name: str) -> bool:
    return os.environ.get(name, "") == "1"
