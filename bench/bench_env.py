"""What every benchmark script does before it measures."""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# The desktop program's port, from the file that both programs' builds read.
KELO_PORT: int = json.loads((ROOT / "clips-worker" / "kelo_clips" / "identity.json").read_text(encoding="utf-8"))[
    "desktopPort"
]


def own_network_namespace() -> None:
    """Runs this script again inside a private network namespace (scripts/netns),
    so that the programs it starts can take their usual ports; returns there."""
    if os.environ.get("KELO_BENCH_NETNS"):
        return
    netns = str(ROOT / "scripts" / "netns")
    os.execvpe(netns, [netns, sys.executable, *sys.argv], {**os.environ, "KELO_BENCH_NETNS": "1"})


def print_machine() -> None:
    """The core count and load average, which every recorded figure is read against."""
    print(f"cores {os.cpu_count()}; load average {Path('/proc/loadavg').read_text().split()[:3]}", flush=True)
