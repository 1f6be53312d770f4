"""KELO's desktop window on a virtual X display with a small window manager.

The window is found and driven from outside, as a user's desktop would:
xdotool and xprop for the window, ImageMagick for screenshots. Test pages are
shown in the same window through kelo-window-probe.
"""

from __future__ import annotations

import http.server
import os
import shutil
import signal
import subprocess
import threading
import time
from collections.abc import Iterator
from pathlib import Path
from urllib.parse import parse_qsl, urlsplit

import pytest
import requests

from kelo_harness import DEFAULT_PORT, ROOT, Kelo, kelo_binary
from worker_stub import Program, alive
from xdisplay import WINDOW_CLASS, XDisplay, wait_for

BUILD_DIR = Path(os.environ.get("KELO_BUILD_DIR", ROOT / "build" / "release"))
PROBE = BUILD_DIR / "kelo-window-probe"
WINDOW_MODULE = "libkelo-window.so"


@pytest.fixture(scope="module")
def display(tmp_path_factory: pytest.TempPathFactory) -> Iterator[XDisplay]:
    d = XDisplay(tmp_path_factory.mktemp("x"))
    yield d
    d.close()


def windowed(display: XDisplay, data_dir: Path, **env: str) -> Kelo:
    return Kelo(data_dir=data_dir, headless=False, env={**display.env, "KELO_HEADLESS": "", **env})


def action(k: Kelo, name: str) -> None:
    r = k.post("/api/window", json={"action": name})
    assert (r.status_code, r.json()) == (200, {"ok": True}), r.text


def differing_pixels(a: Path, b: Path) -> int:
    r = subprocess.run(
        ["compare", "-metric", "AE", "-fuzz", "8%", str(a), str(b), "null:"], capture_output=True, text=True
    )
    return int(float(r.stderr.split()[0]))


def test_window_shows_the_served_page(display: XDisplay, tmp_path: Path) -> None:
    capture = tmp_path / "page.png"
    with windowed(display, tmp_path / "data", KELO_CAPTURE_PATH=str(capture)) as k:
        window = display.kelo_window()
        assert f'"{WINDOW_CLASS}", "{WINDOW_CLASS}"' in display.prop(window, "WM_CLASS")
        assert "KELO \u2014 Creator Studio" in display.run("xdotool", "getwindowname", window)
        assert display.geometry(window) == (0, 0, 1500, 940)
        assert "= 0, 0, 0, 0" in display.prop(window, "_NET_FRAME_EXTENTS")  # no title bar or border
        assert "Icon (16 x 16)" in display.prop(window, "_NET_WM_ICON")
        assert k.get("/api/status").json()["desktop"] == {"engine": "WebKitGTK", "nativeWindow": True, "visible": True}
        assert (tmp_path / "data" / "WebView2").is_dir()

        # The web view's own picture of the page is what the screen shows.
        wait_for("the page capture", lambda: capture.exists() and capture.stat().st_size > 0)
        # On a busy machine the first paint on screen can come after the
        # capture, so the screen is looked at until it shows the page.
        crop = tmp_path / "window.png"

        def screen_matches() -> bool:
            shot = display.screenshot(tmp_path / "screen.png")
            subprocess.run(["convert", str(shot), "-crop", "1500x940+0+0", "+repage", str(crop)], check=True)
            return differing_pixels(crop, capture) < 1500 * 940 // 50

        wait_for("the page on screen", screen_matches, timeout=120)
        assert not Path(str(capture) + ".error").exists()

        for bad in ({"action": "resize"}, {"action": ""}, {}):
            r = k.post("/api/window", json=bad)
            assert (r.status_code, r.json()) == (400, {"error": "Window action unavailable"})


def test_maximize_toggles_back_and_drag_moves_the_window(display: XDisplay, tmp_path: Path) -> None:
    # A capture target in a missing folder gives no file at all.
    missing = tmp_path / "missing" / "page.png"
    with windowed(display, tmp_path / "data", KELO_CAPTURE_PATH=str(missing)) as k:
        window = display.kelo_window()
        first = display.geometry(window)
        action(k, "maximize")
        wait_for("maximised", lambda: "_NET_WM_STATE_MAXIMIZED_VERT" in display.states(window))
        assert display.geometry(window)[2:] == (1920, 1080)
        action(k, "maximize")
        wait_for(
            "restored",
            lambda: not display.states(window) & {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"},
        )
        wait_for("the first geometry", lambda: display.geometry(window) == first)

        # The page asks for a drag while the button is down; the window manager moves the window.
        # The window follows the pointer from where the move began (which may lag
        # behind the first motion on a busy machine) to where it ends.
        display.run("xdotool", "mousemove", "400", "300", "mousedown", "1", check=True)
        action(k, "drag")
        time.sleep(0.5)
        for x, y in ((450, 330), (500, 360), (520, 380)):
            display.run("xdotool", "mousemove", str(x), str(y), check=True)
        display.run("xdotool", "mouseup", "1", check=True)
        moved = wait_for(
            "the moved window", lambda: display.geometry(window)[:2] != first[:2] and display.geometry(window)[:2]
        )
        assert isinstance(moved, tuple) and 0 < moved[0] <= 120 and 0 < moved[1] <= 80, moved

        time.sleep(PAGE_SETTLE)
        assert not missing.parent.exists()
        assert not Path(str(missing) + ".error").exists()


PAGE_SETTLE = 3.5  # longer than the capture's 2.5-second delay


def area_mean(shot: Path, box: tuple[int, int, int, int], colour: str | None = None) -> float:
    """The mean brightness of a screen area, or with a colour, the share of
    its pixels near that colour."""
    w, h, x, y = box
    argv = ["convert", str(shot), "-crop", f"{w}x{h}+{x}+{y}", "+repage"]
    if colour:
        argv += ["-fuzz", "12%", "-fill", "black", "+opaque", colour, "-fill", "white", "-opaque", colour]
    r = subprocess.run([*argv, "-format", "%[fx:mean]", "info:"], capture_output=True, text=True, check=True)
    return float(r.stdout)


# The main area of the 1500 x 940 window, right of the sidebar and below the
# window strip and the top bar.
MAIN_AREA = (1150, 760, 300, 110)
# The accent of the page's primary buttons.
ACCENT = "#92a8f3"
# The studio page of the stand-in worker: one colour found nowhere else.
STUDIO_COLOUR = "#d0208a"
STUDIO_PAGE = f"<!doctype html><html><body style='margin:0;height:100vh;background:{STUDIO_COLOUR}'></body></html>"


def test_the_studio_frame_and_settings_render_in_the_window(
    display: XDisplay, program: Program, tmp_path: Path
) -> None:
    program.configure(routes={"/?embedded=1": {"code": 200, "text": STUDIO_PAGE}})
    # The window module sits beside the program, as in the build folder.
    (program.dir / WINDOW_MODULE).symlink_to(BUILD_DIR / WINDOW_MODULE)
    env = {**display.env, "KELO_HEADLESS": "", **program.env()}
    with Kelo(data_dir=tmp_path / "data", headless=False, binary=program.binary, env=env) as k:
        window = display.kelo_window()
        shot = tmp_path / "screen.png"
        # The start view frames the studio's page.
        wait_for(
            "the studio page in the frame",
            lambda: area_mean(display.screenshot(shot), MAIN_AREA, STUDIO_COLOUR) > 0.9,
            timeout=30,
        )
        assert k.get("/api/clips/status").json()["running"] is True

        # "Settings & connections" at the foot of the sidebar, clicked as a user would.
        x, y, _, height = display.geometry(window)
        display.run("xdotool", "mousemove", str(x + 130), str(y + height - 80), "click", "1", check=True)
        wait_for(
            "the settings view on screen",
            lambda: area_mean(display.screenshot(shot), MAIN_AREA, ACCENT) > 0.003,
            timeout=15,
        )
        assert area_mean(shot, MAIN_AREA, STUDIO_COLOUR) < 0.001, "the settings view replaced the studio"


def test_second_start_restores_the_minimised_window(display: XDisplay, tmp_path: Path) -> None:
    with windowed(display, tmp_path / "data") as first:
        window = display.kelo_window()
        action(first, "minimize")
        wait_for("minimised", lambda: "_NET_WM_STATE_HIDDEN" in display.states(window))

        # The second start has a home of its own, to show that it writes nothing.
        home = tmp_path / "home"
        home.mkdir()
        second = windowed(
            display,
            home / "data",
            HOME=str(home),
            XDG_CONFIG_HOME=str(home / "config"),
            XDG_CACHE_HOME=str(home / "cache"),
            XDG_DATA_HOME=str(home / "share"),
        )
        second.start(wait=False)
        assert second.proc is not None and second.proc.wait(15) == 0
        second.stop()

        wait_for("restored", lambda: "_NET_WM_STATE_HIDDEN" not in display.states(window))
        wait_for("the window in front", lambda: display.active_window() == int(window))
        assert list(home.iterdir()) == []


@pytest.mark.parametrize("how", ["close action", "window manager"])
def test_closing_the_window_ends_kelo(display: XDisplay, tmp_path: Path, how: str) -> None:
    with windowed(display, tmp_path / "data") as k:
        window = display.kelo_window()
        if how == "close action":
            action(k, "close")
        else:
            display.press(window, "alt+F4")
        assert k.proc is not None and k.proc.wait(15) == 0
        assert display.windows("--class", WINDOW_CLASS) == []


def test_the_development_launcher_starts_kelo(display: XDisplay, tmp_path: Path) -> None:
    # The launcher entry of this checkout, started as a menu starts it: by the
    # desktop's launcher, from another folder, with no terminal.
    env = {**display.env, "XDG_DATA_HOME": str(tmp_path / "share"), "KELO_DATA_DIR": str(tmp_path / "data")}
    env.pop("KELO_HEADLESS", None)
    made = subprocess.run([str(ROOT / "scripts" / "launcher")], env=env, capture_output=True, text=True, check=True)
    entry = Path(made.stdout.strip())
    assert entry == tmp_path / "share" / "applications" / "KELO-dev.desktop"
    subprocess.run(
        ["gio", "launch", str(entry)],
        env=env,
        cwd="/",
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        check=True,
        timeout=30,
    )
    window = display.kelo_window()
    pid = int(display.run("xdotool", "getwindowpid", window, check=True))
    try:
        assert Path(f"/proc/{pid}/exe").resolve() == (ROOT / "build" / "release" / "KELO").resolve()
        status = requests.get(f"http://127.0.0.1:{DEFAULT_PORT}/api/status", timeout=5).json()
        assert status["desktop"] == {"engine": "WebKitGTK", "nativeWindow": True, "visible": True}
        display.press(window, "alt+F4")
        wait_for("KELO to end", lambda: not alive(pid))
    finally:
        if alive(pid):
            os.kill(pid, signal.SIGKILL)


def test_missing_window_module_shows_the_runtime_dialog(display: XDisplay, tmp_path: Path) -> None:
    lonely = tmp_path / "bin"
    lonely.mkdir()
    shutil.copy2(kelo_binary(), lonely / "KELO")
    k = windowed(display, tmp_path / "data")
    k.binary = lonely / "KELO"
    k.start()
    box = wait_for("the dialog", lambda: display.windows("--name", "KELO needs a Linux component"))
    assert isinstance(box, list) and len(box) == 1
    assert k.get("/api/status").json()["desktop"]["nativeWindow"] is False
    display.press(box[0], "Return")
    assert k.proc is not None and k.proc.wait(15) == 0
    assert "WebKitGTK could not start" in k.stderr()
    assert "libkelo-window.so" in k.stderr()


def test_headless_kelo_has_no_window(kelo: Kelo) -> None:
    assert kelo.get("/api/status").json()["desktop"] == {"engine": "WebKitGTK", "nativeWindow": False, "visible": False}
    for name in ("minimize", "maximize", "close", "drag"):
        r = kelo.post("/api/window", json={"action": name})
        assert (r.status_code, r.json()) == (400, {"error": "Window action unavailable"})


# ----------------------------------------------------------------- test pages

PAGES = {
    # The first script of the page reports what it sees before anything else runs.
    "/page.html": """<!doctype html><html><head><script>
const report = (k, v) => fetch('/report?' + k + '=' + encodeURIComponent(v));
document.documentElement.dataset.native = typeof window.KELO_NATIVE;
report('native', typeof window.KELO_NATIVE);
</script></head><body style="background:#123456"><iframe src="/frame.html"></iframe><script>
const md = navigator.mediaDevices;
md.getUserMedia({video: true}).then(() => report('video', 'granted'), e => report('video', e.name));
md.getUserMedia({audio: true}).then(() => report('audio', 'granted'), e => report('audio', e.name));
navigator.geolocation.getCurrentPosition(() => report('geo', 'granted'), e => report('geo', e.code));
</script></body></html>""",
    "/frame.html": """<!doctype html><script>
fetch('/report?frame=' + typeof window.KELO_NATIVE);
</script>""",
    # Loads, then goes on to a second page after the capture has been taken.
    "/first.html": """<!doctype html><body style="background:#204060"><script>
setTimeout(() => { location.href = '/second.html'; }, 3500);
</script></body>""",
    "/second.html": """<!doctype html><body style="background:#604020"><script>
fetch('/report?second=loaded');
</script></body>""",
    # A reply streamed in over a second above rows taller than the window,
    # then scrolled to the end by the mouse wheel.
    "/stream.html": """<!doctype html><html><body style="margin:0;font:16px sans-serif">
<pre id="reply" style="margin:0;padding:12px;background:#f4f0e0;white-space:pre-wrap"></pre>
<div id="rows"></div><script>
const report = (k, v) => fetch('/report?' + k + '=' + encodeURIComponent(v));
const rows = document.getElementById('rows');
for (let i = 0; i < 80; i++) {
  const row = document.createElement('div');
  row.textContent = 'Row ' + i + ': the quick brown fox jumps over the lazy dog';
  row.style.cssText = `padding:10px;border-bottom:1px solid #888;background:hsl(${i * 37 % 360} 60% 80%)`;
  rows.append(row);
}
addEventListener('scroll', () => {
  if (scrollY + innerHeight >= document.documentElement.scrollHeight - 1) report('scrolled', 'end');
});
(async () => {
  const reader = (await fetch('/reply')).body.getReader();
  const decoder = new TextDecoder();
  const reply = document.getElementById('reply');
  for (let r = await reader.read(); !r.done; r = await reader.read()) reply.textContent += decoder.decode(r.value);
  report('streamed', reply.textContent.length);
})();
</script></body></html>""",
}
REPLY_PARTS = [f"Part {i} of the streamed reply, written as it arrives. " for i in range(12)]


class PageSite:
    """A small page server on loopback that records what pages report."""

    def __init__(self) -> None:
        self.reports: dict[str, str] = {}
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self) -> None:  # noqa: N802
                url = urlsplit(self.path)
                if url.path == "/reply":
                    self.send_response(200)
                    self.send_header("Content-Type", "text/plain")
                    self.end_headers()  # no length: the reply ends with the connection
                    for part in REPLY_PARTS:
                        self.wfile.write(part.encode())
                        self.wfile.flush()
                        time.sleep(0.08)
                    return
                if url.path == "/report":
                    site.reports.update(parse_qsl(url.query))
                    body = b""
                else:
                    body = PAGES.get(url.path, "").encode()
                self.send_response(200 if url.path == "/report" or url.path in PAGES else 404)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args: object) -> None:
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def site() -> Iterator[PageSite]:
    s = PageSite()
    yield s
    s.close()


def probe(
    display: XDisplay,
    url: str,
    data_dir: Path,
    capture: Path | None = None,
    mock_media: bool = False,
    env: dict[str, str] | None = None,
    stderr: Path | None = None,
) -> subprocess.Popen[bytes]:
    argv = [
        str(PROBE),
        *(["--mock-media"] if mock_media else []),
        url,
        str(data_dir),
        *([str(capture)] if capture else []),
    ]
    with open(stderr or os.devnull, "wb") as err:
        return subprocess.Popen(
            argv, env={**display.env, **(env or {})}, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err
        )


def end(p: subprocess.Popen[bytes], display: XDisplay, window: str) -> None:
    try:
        display.press(window, "alt+F4")
        assert p.wait(15) == 0
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def test_page_sees_the_native_flag_and_the_media_rules(display: XDisplay, site: PageSite, tmp_path: Path) -> None:
    p = probe(display, site.base + "/page.html", tmp_path / "data", mock_media=True)
    window = display.kelo_window()
    wanted = {"native", "frame", "video", "audio", "geo"}
    wait_for("the page's reports", lambda: wanted <= site.reports.keys())
    assert site.reports == {
        "native": "boolean",
        "frame": "boolean",  # set before the page's own scripts, in every frame
        "video": "NotAllowedError",
        "geo": "1",  # refused (1 is PERMISSION_DENIED) ...
        "audio": "granted",  # ... while the page's own origin may record
    }
    assert display.windows("--pid", str(p.pid)) == [window]  # no prompt opened beside the window
    end(p, display, window)

    # An ordinary browser does not see the flag.
    dom = subprocess.run(
        [
            "chromium",
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            f"--user-data-dir={tmp_path / 'chromium'}",
            "--dump-dom",
            site.base + "/page.html",
        ],
        capture_output=True,
        text=True,
        timeout=60,
        env=display.env,
    )
    assert 'data-native="undefined"' in dom.stdout


def test_capture_is_taken_once_and_kept(display: XDisplay, site: PageSite, tmp_path: Path) -> None:
    capture = tmp_path / "first.png"
    p = probe(display, site.base + "/first.html", tmp_path / "data", capture)
    window = display.kelo_window()
    wait_for("the page capture", lambda: capture.exists() and capture.stat().st_size > 0)
    picture = capture.read_bytes()
    assert picture.startswith(b"\x89PNG")
    stamp = capture.stat().st_mtime_ns
    wait_for("the second page", lambda: site.reports.get("second") == "loaded")
    time.sleep(PAGE_SETTLE)
    assert capture.stat().st_mtime_ns == stamp and capture.read_bytes() == picture
    end(p, display, window)


NO_COMPOSITING = "The window draws without GPU compositing"


def window_shot(display: XDisplay, window: str, path: Path) -> Path:
    x, y, w, h = display.geometry(window)
    shot = display.screenshot(path.with_suffix(".screen.png"))
    subprocess.run(["convert", str(shot), "-crop", f"{w}x{h}+{x}+{y}", "+repage", str(path)], check=True)
    return path


# Longer than any animation a page runs while it is on its way (the studio
# panel's dots hop every 1.2 s until the studio has started or failed).
STILL_FOR = 1.5


def steady_shot(display: XDisplay, window: str, path: Path) -> Path:
    """The window's picture once it has stayed the same for STILL_FOR seconds:
    the page has finished drawing, however long that took."""
    last = window_shot(display, window, path.with_suffix(".0.png"))
    since = time.monotonic()

    def held() -> bool:
        nonlocal last, since
        shot = window_shot(display, window, path)
        if differing_pixels(shot, last) != 0:
            since = time.monotonic()
        last = shot.replace(path.with_suffix(".0.png"))
        return time.monotonic() - since >= STILL_FOR

    wait_for("a steady screen", held, timeout=120, step=0.2)
    return last.replace(path)


def test_page_scrolling_and_a_streamed_reply_look_the_same_with_and_without_compositing(
    display: XDisplay, tmp_path: Path
) -> None:
    # KELO_GPU=off draws into shared memory; on keeps the engine's GPU
    # compositing (in software here, where the screen can lag well behind).
    # The screen must come to show the same with both.
    limit = 1500 * 940 // 500
    shots: dict[str, Path] = {}

    def show(gpu: str) -> str:
        site = PageSite()
        log = tmp_path / f"{gpu}.log"
        p = probe(display, site.base + "/stream.html", tmp_path / gpu, env={"KELO_GPU": gpu}, stderr=log)

        def settled(state: str) -> None:
            shot = tmp_path / f"{gpu}-{state}.png"
            if gpu == "off":
                shots[state] = steady_shot(display, window, shot)
            else:
                wait_for(
                    f"the {state} as without compositing",
                    lambda: differing_pixels(window_shot(display, window, shot), shots[state]) < limit,
                    timeout=120,
                )

        try:
            window = display.kelo_window()
            wait_for("the streamed reply", lambda: "streamed" in site.reports, timeout=30)
            assert site.reports["streamed"] == str(len("".join(REPLY_PARTS)))
            settled("streamed reply")
            x, y, w, h = display.geometry(window)
            display.run("xdotool", "mousemove", str(x + w // 2), str(y + h // 2), check=True)
            for _ in range(20):
                display.run("xdotool", "click", "--repeat", "10", "5", check=True)
                if site.reports.get("scrolled") == "end":
                    break
                time.sleep(0.2)
            wait_for("the end of the page", lambda: site.reports.get("scrolled") == "end")
            settled("end of the page")
            end(p, display, window)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            site.close()
        return log.read_text()

    for gpu in ("off", "on"):
        log = show(gpu)
        assert (NO_COMPOSITING in log) == (gpu == "off"), log


def test_kelo_page_looks_the_same_with_and_without_compositing(display: XDisplay, tmp_path: Path) -> None:
    def show(gpu: str) -> tuple[Path, str]:
        capture = tmp_path / f"{gpu}-capture.png"
        with windowed(display, tmp_path / gpu, KELO_GPU=gpu, KELO_CAPTURE_PATH=str(capture)) as k:
            window = display.kelo_window()
            wait_for("the page capture", lambda: capture.exists() and capture.stat().st_size > 0)
            # The screen can show the page later than the web view's own
            # picture of it (much later when compositing in software).
            shot = tmp_path / f"{gpu}.png"
            wait_for(
                "the page on screen",
                lambda: differing_pixels(window_shot(display, window, shot), capture) < 1500 * 940 // 50,
                timeout=120,
            )
            # The page goes on drawing after the capture (the studio panel
            # starts, then says why it could not): compare what it settles on.
            steady_shot(display, window, shot)
            action(k, "close")
            assert k.proc is not None and k.proc.wait(15) == 0
            return shot, k.stderr()

    shots = {}
    for gpu in ("on", "auto"):
        shots[gpu], log = show(gpu)
        # A virtual display has no GPU: by itself the window does without compositing.
        if not Path("/dev/dri").exists():
            assert (NO_COMPOSITING in log) == (gpu == "auto"), log
    assert differing_pixels(shots["on"], shots["auto"]) < 1500 * 940 // 500
