"""Runs the built KELO-Setup for black-box tests: a private X server, a
temporary home, the setup window's buttons, and setup programs with a
package of the test's own making.
"""

from __future__ import annotations

import hashlib
import os
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import zipfile
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass, field
from pathlib import Path

from kelo_harness import DEFAULT_PORT

ROOT = Path(__file__).resolve().parents[2]
TRAILER_MAGIC = b"KELOPAY1"
ARTIFACTS = Path(os.environ.get("KELO_TEST_ARTIFACTS", ROOT / "build" / "test-artifacts"))

# The window's buttons in 96-DPI pixels: left, top, width, height.
PRIMARY = (482, 404, 162, 42)
SECONDARY = (370, 404, 96, 42)


def build_dir() -> Path:
    return Path(os.environ.get("KELO_BUILD_DIR", ROOT / "build" / "release"))


def setup_binary() -> Path:
    return build_dir() / "KELO-Setup"


def bare_setup_program() -> Path:
    return build_dir() / "installer" / "kelo-setup-program"


def wait_for(check: Callable[[], object], timeout: float, what: str, step: float = 0.05) -> object:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(step)
    raise TimeoutError(f"{what} within {timeout}s")


class XServer:
    """One Xvfb that keeps its root properties between clients."""

    def __init__(self) -> None:
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1600x1200x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = f":{number}"

    def env(self) -> dict[str, str]:
        return {"DISPLAY": self.display}

    def run(self, *argv: str, check: bool = True) -> str:
        out = subprocess.run(argv, env={**os.environ, **self.env()}, capture_output=True, text=True, timeout=30)
        if check and out.returncode != 0:
            raise RuntimeError(f"{argv}: {out.stderr}")
        return out.stdout

    def set_dpi(self, dpi: int | None) -> None:
        """Sets Xft.dpi the way a desktop session does, or removes it."""
        if dpi is None:
            self.run("xprop", "-root", "-remove", "RESOURCE_MANAGER", check=False)
        else:
            self.run("xprop", "-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER", f"Xft.dpi:\t{dpi}\n")

    def close(self) -> None:
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@dataclass
class Home:
    """A temporary home with its XDG folders unset, so every path is derived from it."""

    path: Path

    @property
    def data(self) -> Path:
        return self.path / ".local" / "share"

    @property
    def app_dir(self) -> Path:
        return self.data / "Programs" / "KELO"

    @property
    def registration(self) -> Path:
        return self.data / "KELO" / "uninstall.json"

    @property
    def menu(self) -> Path:
        return self.data / "applications" / "KELO"

    @property
    def desktop_link(self) -> Path:
        return self.path / "Desktop" / "KELO.desktop"

    def env(self) -> dict[str, str]:
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env["HOME"] = str(self.path)
        return env

    def snapshot(self) -> dict[str, bytes | None]:
        """Every file and folder below the home, with file contents."""
        out: dict[str, bytes | None] = {}
        for p in sorted(self.path.rglob("*")):
            rel = str(p.relative_to(self.path))
            out[rel] = p.read_bytes() if p.is_file() and not p.is_symlink() else None
        return out


@dataclass
class SetupRun:
    """One running KELO-Setup."""

    proc: subprocess.Popen[bytes]
    x: XServer
    stderr_path: Path
    window: str = ""
    scale: float = 1.0
    extra: list[str] = field(default_factory=list)

    def stderr(self) -> str:
        return self.stderr_path.read_text(errors="replace")

    def find_window(self, timeout: float = 10.0) -> str:
        def search() -> str:
            # This run's own window, when another setup's is open too.
            out = self.x.run(
                "xdotool", "search", "--all", "--pid", str(self.proc.pid), "--name", "^KELO Setup$", check=False
            ).split()
            for w in out:
                geo = self.x.run("xdotool", "getwindowgeometry", "--shell", w, check=False)
                if "WIDTH=10\n" not in geo:
                    return w
            return ""

        self.window = str(wait_for(search, timeout, "the setup window appears"))
        return self.window

    def geometry(self) -> dict[str, int]:
        out = self.x.run("xdotool", "getwindowgeometry", "--shell", self.window)
        values = dict(line.split("=", 1) for line in out.split())
        return {k: int(v) for k, v in values.items() if k in ("X", "Y", "WIDTH", "HEIGHT")}

    def click(self, button: tuple[int, int, int, int]) -> None:
        g = self.geometry()
        x = g["X"] + int((button[0] + button[2] / 2) * self.scale)
        y = g["Y"] + int((button[1] + button[3] / 2) * self.scale)
        # On top first, when another setup's window is open too.
        self.x.run("xdotool", "windowraise", self.window, check=False)
        self.x.run("xdotool", "mousemove", str(x), str(y), "click", "1")

    def screenshot(self, name: str) -> Path:
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        path = ARTIFACTS / name
        self.x.run("import", "-window", self.window, str(path))
        return path

    def row(self, x: int, y: int, width: int) -> list[str]:
        """The colours ("#RRGGBB") of one row of the window's pixels, in 96-DPI pixels."""
        fd, name = tempfile.mkstemp(suffix=".png")
        os.close(fd)
        try:
            self.x.run("import", "-window", self.window, name)
            s = self.scale
            crop = f"{max(1, int(width * s))}x1+{int(x * s)}+{int(y * s)}"
            out = self.x.run("convert", name, "-crop", crop, "-depth", "8", "txt:-")
        finally:
            os.unlink(name)
        return [line.split()[2].upper()[:7] for line in out.splitlines() if not line.startswith("#")]

    def colour(self, x: int, y: int) -> str:
        return self.row(x, y, 1)[0]

    def wait(self, timeout: float = 30.0) -> int:
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()


def start_setup(
    x: XServer, home: Home, *args: str, binary: Path | None = None, env: Mapping[str, str] | None = None
) -> SetupRun:
    stderr_path = Path(tempfile.mkstemp(prefix="kelo-setup-stderr-")[1])
    full_env = {**home.env(), **x.env(), **(env or {})}
    with open(stderr_path, "wb") as err:
        proc = subprocess.Popen(
            [str(binary or setup_binary()), *args],
            env=full_env,
            cwd=str(home.path),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=err,
        )
    return SetupRun(proc=proc, x=x, stderr_path=stderr_path)


def attach(program: bytes, payload: bytes) -> bytes:
    """A setup program with its package and trailer, built here independently of the build's tool."""
    trailer = TRAILER_MAGIC + struct.pack("<QQ", len(program), len(payload)) + hashlib.sha256(payload).digest()
    return program + payload + trailer


@dataclass
class Item:
    name: str
    content: bytes = b""
    mode: int = 0o100644


def make_zip(items: Iterable[Item]) -> bytes:
    path = Path(tempfile.mkstemp(suffix=".zip")[1])
    try:
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            for it in items:
                info = zipfile.ZipInfo(it.name)
                info.create_system = 3  # Unix, so the mode bits count
                info.external_attr = it.mode << 16
                z.writestr(info, it.content)
        return path.read_bytes()
    finally:
        path.unlink()


def setup_with_payload(folder: Path, payload: bytes, name: str = "KELO-Setup") -> Path:
    path = folder / name
    path.write_bytes(attach(bare_setup_program().read_bytes(), payload))
    path.chmod(0o755)
    return path


def copy_setup(folder: Path) -> Path:
    target = folder / "KELO-Setup"
    shutil.copy2(setup_binary(), target)
    return target


def quit_kelo(base: str = f"http://127.0.0.1:{DEFAULT_PORT}", timeout: float = 10.0) -> None:
    """Ends a KELO that a test did not start itself, through its quit route."""
    import re

    import requests

    page = requests.get(base + "/", timeout=2).text
    token = re.search(r'name="kelo-session" content="([0-9a-f]{64})"', page)
    assert token, "KELO's page carries no session token"
    requests.post(base + "/api/quit", json={}, headers={"X-KELO-SESSION": token.group(1)}, timeout=2)

    def gone() -> bool:
        try:
            requests.get(base + "/api/status", timeout=0.5)
            return False
        except requests.RequestException:
            return True

    wait_for(gone, timeout, "KELO ends")


def kelo_pid(port: int = DEFAULT_PORT) -> int | None:
    """The process listening on 127.0.0.1:port, found through /proc."""
    want = f"0100007F:{port:04X}"
    inodes = set()
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        parts = line.split()
        if parts[1] == want and parts[3] == "0A":
            inodes.add(parts[9])
    for proc in Path("/proc").iterdir():
        if not proc.name.isdigit():
            continue
        try:
            for fd in (proc / "fd").iterdir():
                link = os.readlink(fd)
                if link.startswith("socket:[") and link[8:-1] in inodes:
                    return int(proc.name)
        except OSError:
            continue
    return None
