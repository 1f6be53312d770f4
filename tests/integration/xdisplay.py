"""A virtual X display (Xvfb) with openbox managing its windows, driven from
outside as a user's desktop would be: xdotool and xprop for the windows,
ImageMagick for screenshots. Shared by the window tests and the window
benchmark."""

from __future__ import annotations

import os
import subprocess
import time
from collections.abc import Callable
from pathlib import Path

WINDOW_CLASS = "KELO.Desktop.Window"


# A limit only for a state that never comes: a slow machine reaches the
# states tests wait for well within it.
def wait_for(what: str, check: Callable[[], object], timeout: float = 60.0, step: float = 0.05) -> object:
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(step)


class XDisplay:
    """An Xvfb screen with openbox managing its windows."""

    def __init__(self, base: Path) -> None:
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
            pass_fds=(write_end,),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        os.close(write_end)
        with os.fdopen(read_end) as f:
            self.name = ":" + f.readline().strip()
        self.env = {
            **os.environ,
            "DISPLAY": self.name,
            "XDG_CONFIG_HOME": str(base / "config"),
            "XDG_CACHE_HOME": str(base / "cache"),
        }
        self.env.pop("WAYLAND_DISPLAY", None)
        self.wm = subprocess.Popen(["openbox"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("the window manager", lambda: "window id" in self.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"))

    def run(self, *argv: str, check: bool = False) -> str:
        r = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=30)
        if check and r.returncode != 0:
            raise AssertionError(f"{argv} failed: {r.stderr}")
        return r.stdout

    def windows(self, *criteria: str) -> list[str]:
        return self.run("xdotool", "search", "--onlyvisible", *criteria).split()

    def kelo_window(self) -> str:
        found = wait_for("KELO's window", lambda: self.windows("--class", WINDOW_CLASS))
        assert isinstance(found, list) and len(found) == 1, found
        return found[0]

    def geometry(self, window: str) -> tuple[int, int, int, int]:
        values = dict(
            line.split("=", 1) for line in self.run("xdotool", "getwindowgeometry", "--shell", window).split()
        )
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def prop(self, window: str, name: str) -> str:
        return self.run("xprop", "-id", window, name)

    def states(self, window: str) -> set[str]:
        text = self.prop(window, "_NET_WM_STATE")
        return {s.strip() for s in text.split("=", 1)[1].split(",")} if "=" in text else set()

    def active_window(self) -> int:
        return int(self.run("xprop", "-root", "_NET_ACTIVE_WINDOW").rsplit(" ", 1)[1], 16)

    def press(self, window: str, keys: str) -> None:
        """Real key presses (not sent events) into the window, so the window manager sees them too."""
        self.run("xdotool", "windowactivate", "--sync", window, "key", "--clearmodifiers", keys, check=True)

    def screenshot(self, path: Path) -> Path:
        self.run("import", "-window", "root", f"png:{path}", check=True)
        return path

    def close(self) -> None:
        for p in (self.wm, self.xvfb):
            p.terminate()
            p.wait(10)
