"""Size of KELO-Setup and the time it takes to install, as built and as the
full package (the build's package plus the clips worker's wheels for offline
repair).

    .venv/bin/python3 bench/setup_install.py [--runs N] [--no-wheels]

Needs a release build (scripts/build release), Xvfb and xdotool. The full
package's wheels are fetched once with pip into build/bench/wheels (later runs
reuse them). Each install runs in a fresh temporary home on a private X
server: the time runs from the click on "Install KELO" to the moment the
registration file is written, which is the last step of the installation
(only the menu cache refresh follows). A reinstall over the same home is timed
the same way. Nothing is installed outside the temporary homes.
"""

from __future__ import annotations

import argparse
import hashlib
import io
import os
import platform
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "integration"))
from setup_harness import (  # noqa: E402
    PRIMARY,
    SECONDARY,
    TRAILER_MAGIC,
    Home,
    XServer,
    bare_setup_program,
    build_dir,
    setup_binary,
    start_setup,
    wait_for,
)

TRAILER_SIZE = 56


def payload_of(setup: bytes) -> bytes:
    tail = setup[-TRAILER_SIZE:]
    assert tail[:8] == TRAILER_MAGIC, "KELO-Setup carries no package"
    offset, length = struct.unpack("<QQ", tail[8:24])
    return setup[offset : offset + length]


def mib(n: int) -> str:
    return f"{n / (1 << 20):.2f} MiB"


def fetch_wheels(folder: Path) -> list[Path]:
    wheels = sorted(folder.glob("*.whl"))
    if wheels:
        return wheels
    folder.mkdir(parents=True, exist_ok=True)
    subprocess.run(
        [
            str(ROOT / ".venv" / "bin" / "python3"),
            "-m",
            "pip",
            "download",
            "-q",
            "--disable-pip-version-check",
            "--only-binary=:all:",
            "-d",
            str(folder),
            "-r",
            str(ROOT / "clips-worker" / "requirements.txt"),
        ],
        check=True,
    )
    return sorted(folder.glob("*.whl"))


def with_wheels(payload: bytes, wheels: list[Path]) -> bytes:
    """The build's package with the wheels added under clips-worker/wheels/."""
    out = io.BytesIO(payload)
    with zipfile.ZipFile(out, "a", zipfile.ZIP_DEFLATED) as z:
        folder = zipfile.ZipInfo("clips-worker/wheels/")
        folder.create_system = 3
        folder.external_attr = (0o040755 << 16) | 0x10
        z.writestr(folder, b"")
        for w in wheels:
            info = zipfile.ZipInfo("clips-worker/wheels/" + w.name, date_time=time.localtime(w.stat().st_mtime)[:6])
            info.create_system = 3
            info.external_attr = 0o100644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, w.read_bytes())
    return out.getvalue()


def attach(program: bytes, payload: bytes) -> bytes:
    trailer = TRAILER_MAGIC + struct.pack("<QQ", len(program), len(payload)) + hashlib.sha256(payload).digest()
    return program + payload + trailer


def describe(name: str, setup: bytes) -> None:
    payload = payload_of(setup)
    with zipfile.ZipFile(io.BytesIO(payload)) as z:
        infos = z.infolist()
        files = [i for i in infos if not i.is_dir()]
        unpacked = sum(i.file_size for i in files)
    print(
        f"{name}: KELO-Setup {len(setup):,} bytes ({mib(len(setup))}); package {len(payload):,} bytes, "
        f"{len(infos)} entries ({len(files)} files), {unpacked:,} bytes ({mib(unpacked)}) installed"
    )


def timed_install(x: XServer, home: Home, setup: Path) -> float:
    run = start_setup(x, home, binary=setup)
    try:
        run.find_window()
        time.sleep(0.3)  # let the window settle before the click
        registration = home.registration
        before = registration.stat().st_mtime_ns if registration.exists() else 0
        clicked = time.time_ns()
        run.click(PRIMARY)

        def written() -> bool:
            return registration.exists() and registration.stat().st_mtime_ns > max(before, clicked)

        wait_for(written, 300, "the installation finishes", step=0.01)
        elapsed = (registration.stat().st_mtime_ns - clicked) / 1e9
        # Wait for the window to reach "Installed" before closing it.
        time.sleep(0.5)
        run.click(SECONDARY)
        code = run.wait(30)
        if code != 0:
            raise RuntimeError(f"KELO-Setup ended with {code}: {run.stderr()}")
        return elapsed
    finally:
        run.stop()


def bench(x: XServer, name: str, setup: Path, runs: int) -> None:
    fresh, again = [], []
    for _ in range(runs):
        with tempfile.TemporaryDirectory(prefix="kelo-bench-home-") as tmp:
            home = Home(Path(tmp))
            fresh.append(timed_install(x, home, setup))
            again.append(timed_install(x, home, setup))
    print(
        f"{name}: install {statistics.median(fresh) * 1000:.0f} ms median "
        f"({', '.join(f'{t * 1000:.0f}' for t in fresh)}); reinstall over it "
        f"{statistics.median(again) * 1000:.0f} ms median ({', '.join(f'{t * 1000:.0f}' for t in again)})"
    )


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--no-wheels", action="store_true", help="time the package as built only")
    args = parser.parse_args()

    built = setup_binary()
    if not built.exists():
        sys.exit(f"{built} is missing; run scripts/build release first")
    print(f"machine: {platform.machine()}, {os.cpu_count()} CPUs, {platform.platform()}")
    bare = bare_setup_program()
    stripped = build_dir() / "installer" / "stage" / "kelo-setup-program"
    print(
        f"setup program without package: {stripped.stat().st_size:,} bytes stripped "
        f"({bare.stat().st_size:,} with debugging sections)"
    )

    setups = [("as built", built)]
    work = Path(tempfile.mkdtemp(prefix="kelo-bench-setup-"))
    try:
        if not args.no_wheels:
            wheels = fetch_wheels(ROOT / "build" / "bench" / "wheels")
            full = work / "KELO-Setup"
            full.write_bytes(attach(stripped.read_bytes(), with_wheels(payload_of(built.read_bytes()), wheels)))
            full.chmod(0o755)
            print(f"full package: {len(wheels)} wheels of the clips worker added")
            setups.append(("full package", full))
        for name, setup in setups:
            describe(name, setup.read_bytes())
        x = XServer()
        try:
            for name, setup in setups:
                bench(x, name, setup, args.runs)
        finally:
            x.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
