"""KELO-Setup, black-box: the setup window's modes, installation, the package
rules and uninstall, under a private X server with a temporary home."""

from __future__ import annotations

import ctypes
import json
import os
import shutil
import sqlite3
import stat
import subprocess
import time
from collections.abc import Iterator
from pathlib import Path

import pytest
import requests

from kelo_harness import Kelo
from setup_harness import (
    ARTIFACTS,
    PRIMARY,
    ROOT,
    SECONDARY,
    Home,
    Item,
    SetupRun,
    XServer,
    kelo_pid,
    make_zip,
    quit_kelo,
    setup_binary,
    setup_with_payload,
    start_setup,
    wait_for,
)
from worker_stub import OutsideWorker, alive

INVALID = "invalid installer payload"


@pytest.fixture(scope="module")
def x() -> Iterator[XServer]:
    server = XServer()
    yield server
    server.close()


@pytest.fixture
def home(tmp_path: Path) -> Home:
    # Spaces, "$" and "%" in every path exercise the launchers' quoting.
    path = tmp_path / "home of $USER 100%"
    path.mkdir()
    return Home(path)


def kelo_env(tmp_path: Path) -> dict[str, str]:
    """Lets the KELO that setup opens at the end run headless with its own data."""
    return {"KELO_HEADLESS": "1", "KELO_DATA_DIR": str(tmp_path / "kelo-data")}


def desktop_entry(path: Path) -> dict[str, str]:
    values = {}
    for line in path.read_text().splitlines()[1:]:
        key, _, value = line.partition("=")
        values[key] = value
    return values


def exec_argv(value: str) -> list[str]:
    """Reads an Exec value back: string escapes first, then the quoting rules."""
    unescaped, i = "", 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value):
            unescaped += {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}.get(value[i + 1], value[i + 1])
            i += 2
        else:
            unescaped += value[i]
            i += 1
    args, current, quoted, i = [], "", False, 0
    while i < len(unescaped):
        c = unescaped[i]
        if quoted and c == "\\" and unescaped[i + 1] in '"`$\\':
            current += unescaped[i + 1]
            i += 1
        elif c == '"':
            quoted = not quoted
        elif c == " " and not quoted:
            args.append(current)
            current = ""
        else:
            current += c
        i += 1
    args.append(current)
    return [a.replace("%%", "%") for a in args]


def install(x: XServer, home: Home, tmp_path: Path) -> None:
    """An automatic install, which ends by opening KELO; that KELO is ended here."""
    run = start_setup(x, home, "--auto-update", env=kelo_env(tmp_path))
    assert run.wait(60) == 0, run.stderr()
    wait_for(lambda: kelo_pid() is not None, 10, "the installed KELO listens")
    pid = kelo_pid()
    assert Path(f"/proc/{pid}/exe").resolve() == (home.app_dir / "KELO").resolve()
    quit_kelo()


ACCENT, PANEL, DISABLED = "#A4CFF5", "#162130", "#303F52"
BAR = (36, 382, 608)  # the progress track's middle row: left, top, width
PRIMARY_FILL = (484, 406)  # inside the primary button, clear of its label and focus ring


def bar_length(run: SetupRun) -> int:
    return run.row(*BAR).count(ACCENT)


def test_preview_with_auto_update_plays_every_screen_and_changes_nothing(x: XServer, home: Home) -> None:
    before = home.snapshot()
    started = time.monotonic()
    run = start_setup(x, home, "--preview", "--auto-update")
    run.find_window()
    # Working: the buttons are disabled, then the bar grows step by step.
    wait_for(lambda: run.colour(*PRIMARY_FILL) == DISABLED, 5, "the attempt starts by itself")
    seen: list[int] = []

    def moving() -> bool:
        seen.append(bar_length(run))
        return 0 < seen[-1] < BAR[2]

    wait_for(moving, 5, "the bar moves")
    # The bar is progress·608/100 pixels long, for the steps 10, 25, 40, 55, 70 and 85.
    assert seen[-1] in (60, 152, 243, 334, 425, 516), seen
    # Done: a full bar and the enabled "Close preview" button, then it closes by itself.
    wait_for(lambda: bar_length(run) == BAR[2] and run.colour(*PRIMARY_FILL) == ACCENT, 5, "the done screen")
    assert run.wait(20) == 0, run.stderr()
    # 1.7 s before the attempt, seven steps of 180 ms, 1.1 s before closing.
    assert time.monotonic() - started >= 3.5
    assert home.snapshot() == before
    assert kelo_pid() is None


@pytest.mark.parametrize("dpi,size", [(96, (680, 492)), (144, (1020, 738))])
def test_window_size_and_screens_at_each_dpi(x: XServer, home: Home, dpi: int, size: tuple[int, int]) -> None:
    x.set_dpi(dpi)
    try:
        run = start_setup(x, home, "--preview")
        run.scale = dpi / 96
        run.find_window()
        g = run.geometry()
        assert (g["WIDTH"], g["HEIGHT"]) == size
        time.sleep(0.3)
        run.screenshot(f"setup-window-{dpi}dpi-ready.png")
        run.click(PRIMARY)
        time.sleep(0.4)
        run.screenshot(f"setup-window-{dpi}dpi-working.png")
        # Close does nothing while the attempt runs.
        run.click(SECONDARY)
        time.sleep(0.3)
        assert run.proc.poll() is None
        time.sleep(1.5)
        run.screenshot(f"setup-window-{dpi}dpi-done.png")
        run.click(PRIMARY)  # "Close preview"
        assert run.wait(10) == 0
    finally:
        x.set_dpi(None)
    assert not home.app_dir.exists()


def test_install_lays_files_launchers_and_registration_and_reinstall_refreshes_them(
    x: XServer, home: Home, tmp_path: Path
) -> None:
    # A Desktop folder moved elsewhere, as a desktop session records it.
    (home.path / ".config").mkdir()
    (home.path / ".config" / "user-dirs.dirs").write_text('XDG_DESKTOP_DIR="$HOME/Schreibtisch"\n')
    desktop_link = home.path / "Schreibtisch" / "KELO.desktop"

    install(x, home, tmp_path)
    app = home.app_dir
    assert os.access(app / "KELO", os.X_OK)
    assert (app / "Uninstall-KELO").read_bytes() == setup_binary().read_bytes()
    assert os.access(app / "Uninstall-KELO", os.X_OK)
    for name in ("README.md", "THIRD_PARTY_NOTICES.txt", "setup-clips.sh", "prerequisites/webkitgtk-runtime.sh"):
        assert (app / name).is_file(), name

    launchers = [desktop_link, home.menu / "KELO.desktop", home.menu / "Uninstall KELO.desktop"]
    check = subprocess.run(["desktop-file-validate", *map(str, launchers)], capture_output=True, text=True)
    assert check.returncode == 0 and check.stdout == "", check.stdout
    assert not home.desktop_link.exists()
    for link in launchers[:2]:
        entry = desktop_entry(link)
        assert entry["Name"] == "KELO" and entry["Comment"] == "KELO Creator Studio"
        assert exec_argv(entry["Exec"]) == [str(app / "KELO")]
    entry = desktop_entry(launchers[2])
    assert entry["Name"] == "Uninstall KELO" and entry["Comment"] == "Remove KELO"
    assert exec_argv(entry["Exec"]) == [str(app / "Uninstall-KELO"), "--uninstall"]

    expected = [
        ("DisplayName", "KELO"),
        ("DisplayVersion", "1.5.20"),
        ("Publisher", "KELO Open Beta"),
        ("InstallLocation", str(app)),
        ("DisplayIcon", str(app / "KELO")),
        ("UninstallString", f'"{app / "Uninstall-KELO"}" --uninstall'),
    ]
    assert list(json.loads(home.registration.read_text()).items()) == expected

    # Stale values and leftovers are replaced by a second run.
    home.registration.write_text('{"DisplayName": "KELO", "DisplayVersion": "0.0.1"}')
    launchers[1].write_text("[Desktop Entry]\nName=old\n")
    (app / "Uninstall-KELO").write_bytes(b"old")
    install(x, home, tmp_path)
    assert list(json.loads(home.registration.read_text()).items()) == expected
    assert desktop_entry(launchers[1])["Name"] == "KELO"
    assert (app / "Uninstall-KELO").read_bytes() == setup_binary().read_bytes()
    assert sorted(p.name for p in home.menu.iterdir()) == ["KELO.desktop", "Uninstall KELO.desktop"]
    assert sorted(p.name for p in desktop_link.parent.iterdir()) == ["KELO.desktop"]
    assert [str(p) for p in app.rglob("*.new")] == []


def run_until_failure(
    x: XServer, home: Home, setup: Path, *args: str, env: dict[str, str] | None = None, screenshot: str = ""
) -> str:
    """Runs an attempt that fails, then closes the window; returns the logged failure."""
    run = start_setup(x, home, *args, binary=setup, env=env)
    run.find_window()
    if "--auto-update" not in args:
        run.click(PRIMARY)
    marker = "KELO Setup could not finish: "
    wait_for(lambda: marker in run.stderr(), 20, "the attempt fails")
    # The error screen: the buttons come back ("Try again", "Close").
    wait_for(lambda: run.colour(*PRIMARY_FILL) == ACCENT, 5, "the error screen")
    if screenshot:
        run.screenshot(screenshot)
    if "--auto-update" in args:
        # An automatic attempt that failed waits for the user.
        time.sleep(1.5)
        assert run.proc.poll() is None
        assert kelo_pid() is None
    run.click(SECONDARY)  # "Close"
    assert run.wait(10) == 1
    return run.stderr().split(marker, 1)[1].strip()


HOSTILE = [
    pytest.param(Item("../escape.txt", b"x"), id="parent"),
    pytest.param(Item("..\\escape.txt", b"x"), id="parent-backslash"),
    pytest.param(Item("/tmp/kelo-setup-absolute.txt", b"x"), id="absolute"),
    pytest.param(Item("c:escape.txt", b"x"), id="colon"),
    pytest.param(Item("escape.txt", b"/etc/passwd", 0o120777), id="symlink"),
]


@pytest.mark.parametrize("hostile", HOSTILE)
def test_hostile_payload_stops_before_writing_that_entry(x: XServer, home: Home, tmp_path: Path, hostile: Item) -> None:
    payload = make_zip([Item("first.txt", b"kept"), hostile, Item("after.txt", b"never")])
    setup = setup_with_payload(tmp_path, payload)
    assert run_until_failure(x, home, setup) == INVALID
    assert (home.app_dir / "first.txt").read_bytes() == b"kept"
    assert not (home.app_dir / "after.txt").exists()
    assert not (home.app_dir / "escape.txt").exists() and not (home.app_dir / "escape.txt.new").exists()
    assert not (home.data / "Programs" / "escape.txt").exists()
    assert not Path("/tmp/kelo-setup-absolute.txt").exists()
    assert not home.registration.exists()


def test_damaged_package_is_refused_and_automatic_mode_waits(x: XServer, home: Home, tmp_path: Path) -> None:
    setup = setup_with_payload(tmp_path, make_zip([Item("first.txt", b"x")]))
    data = bytearray(setup.read_bytes())
    data[-100] ^= 0xFF  # inside the package, so its digest no longer matches
    setup.write_bytes(bytes(data))
    message = run_until_failure(x, home, setup, "--auto-update")
    assert message == "the installer payload is damaged; download KELO Setup again"
    # Checked before anything is created: not even the install folder.
    assert not (home.data / "Programs").exists()


def loaded_library_path(name: str) -> str:
    """Where this process has a shared library mapped from, after loading it."""
    ctypes.CDLL(name)
    for line in Path("/proc/self/maps").read_text().splitlines():
        if "/" + name in line:
            return line.split()[-1]
    raise AssertionError(f"{name} is not mapped")


def test_a_second_setup_while_one_runs_is_refused_and_the_first_finishes(
    x: XServer, home: Home, tmp_path: Path
) -> None:
    # The first setup's runtime step waits until the test lets it go; the
    # runtime library it then finds is any library that loads.
    started, release, runtime = tmp_path / "started", tmp_path / "release", tmp_path / "runtime.so"
    script = (
        f'touch "{started}"; while [ ! -e "{release}" ]; do sleep 0.1; done; '
        f'ln -s "{loaded_library_path("libz.so.1")}" "{runtime}"\n'
    )
    payload = make_zip(
        [Item("KELO", b"program", 0o100755), Item("prerequisites/webkitgtk-runtime.sh", script.encode())]
    )
    setup = setup_with_payload(tmp_path, payload)
    env = {"KELO_SETUP_RUNTIME_LIBRARY": str(runtime)}
    first = start_setup(x, home, binary=setup, env=env)
    first.find_window()
    first.click(PRIMARY)
    wait_for(started.exists, 20, "the first setup is under way")

    message = run_until_failure(x, home, setup, env=env)
    assert message == "Another KELO setup is running. Wait for it to finish, then try again."
    assert (home.app_dir / "KELO").read_bytes() == b"program"

    release.touch()
    wait_for(home.registration.exists, 20, "the first setup installs")
    wait_for(lambda: bar_length(first) == BAR[2], 5, "the done screen")
    first.click(SECONDARY)  # "Close"
    assert first.wait(10) == 0
    assert (home.app_dir / "KELO").read_bytes() == b"program"
    assert sorted(p.name for p in home.app_dir.iterdir()) == ["KELO", "Uninstall-KELO", "prerequisites"]


def test_a_file_that_stays_in_the_way_fails_and_try_again_then_succeeds(x: XServer, home: Home, tmp_path: Path) -> None:
    # A folder with content where a file of the package goes cannot be
    # replaced; after about 17.5 s of retries the attempt fails naming it.
    blocker = home.app_dir / "README.md"
    (blocker / "busy").mkdir(parents=True)
    setup = setup_with_payload(tmp_path, make_zip([Item("README.md", b"fresh")]))
    run = start_setup(x, home, binary=setup)
    run.find_window()
    run.click(PRIMARY)
    marker = "KELO Setup could not finish: "
    wait_for(lambda: marker in run.stderr(), 40, "the attempt fails")
    assert run.stderr().split(marker, 1)[1].strip() == "could not replace README.md; close KELO and retry"
    wait_for(lambda: run.colour(*PRIMARY_FILL) == ACCENT, 5, "the error screen")
    assert not home.registration.exists()

    # Once the folder is gone, "Try again" installs, and a success ends with code 0.
    (blocker / "busy").rmdir()
    blocker.rmdir()
    run.click(PRIMARY)
    wait_for(home.registration.exists, 20, "the second attempt installs")
    wait_for(lambda: bar_length(run) == BAR[2] and run.colour(*PRIMARY_FILL) == ACCENT, 5, "the done screen")
    assert (home.app_dir / "README.md").read_bytes() == b"fresh"
    assert not (home.app_dir / "README.md.new").exists()
    run.click(SECONDARY)  # "Close"
    assert run.wait(10) == 0


def test_missing_web_runtime_fails_with_its_message(x: XServer, home: Home, tmp_path: Path) -> None:
    message = run_until_failure(
        x,
        home,
        setup_binary(),
        env={"KELO_SETUP_RUNTIME_LIBRARY": "libkelo-absent.so.0"},
        screenshot="setup-window-96dpi-error.png",
    )
    assert message == (
        "WebKitGTK runtime could not finish installing. Check internet access, then run KELO Setup "
        "again. The video tools are already included."
    )
    assert (home.app_dir / "KELO").exists()
    assert not (home.app_dir / "Uninstall-KELO").exists()
    assert not home.registration.exists()


@pytest.mark.parametrize("args", [["--UNINSTALL"], ["--uninstall=yes"], ["--preview", "--uninstall"]])
def test_only_exact_switches_count(x: XServer, home: Home, tmp_path: Path, args: list[str]) -> None:
    answers = tmp_path / "answers"
    answers.write_text("yes\n")
    run = start_setup(x, home, *args, env={"KELO_SETUP_DIALOG_SCRIPT": str(answers)})
    run.find_window()
    run.click(SECONDARY)  # "Cancel"
    assert run.wait(10) == 0
    assert not Path(str(answers) + ".log").exists()


def uninstall(home: Home, tmp_path: Path, answer: str) -> list[dict[str, object]]:
    answers = tmp_path / f"answers-{answer}"
    answers.write_text(answer + "\n")
    env = {**home.env(), "KELO_SETUP_DIALOG_SCRIPT": str(answers)}
    done = subprocess.run(
        [str(home.app_dir / "Uninstall-KELO"), "--uninstall"],
        env=env,
        timeout=30,
        stdin=subprocess.DEVNULL,
        capture_output=True,
    )
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in Path(str(answers) + ".log").read_text().splitlines()]


def test_uninstall_asks_then_removes_everything_but_the_users_data(x: XServer, home: Home, tmp_path: Path) -> None:
    install(x, home, tmp_path)
    clip = home.app_dir / "clips-worker" / "output" / "a1b2c3d4e5f6a7b8c9" / "clip_01.mp4"
    clip.parent.mkdir(parents=True)
    clip.write_bytes(b"my clip")
    vault = home.app_dir / "clips-worker" / ".local" / "queue.sqlite3"
    vault.parent.mkdir(parents=True)
    vault.write_bytes(b"queue")

    before = home.snapshot()
    asked = uninstall(home, tmp_path, "no")
    assert [(d["caption"], d["type"], d["answer"]) for d in asked] == [("Remove KELO?", 36, 7)]
    assert asked[0]["text"] == (
        "Uninstall KELO from this Linux account? Your saved OpenAI key and conversations "
        "will stay under your user profile."
    )
    assert home.snapshot() == before

    told = uninstall(home, tmp_path, "yes")
    kept = home.data / "KELO" / "Clips"
    assert [(d["caption"], d["type"], d["icon"]) for d in told] == [
        ("Remove KELO?", 36, "dialog-question"),
        ("KELO", 64, "dialog-information"),
    ]
    assert told[1]["text"] == (
        "KELO has been scheduled for removal. Your personal data is preserved. "
        f"Your clips, queue and accounts from KELO Clips were kept in {kept}."
    )
    # Registration and launchers go at once; the folder follows shortly.
    assert not home.registration.exists()
    assert not (home.path / "Desktop" / "KELO.desktop").exists()
    assert not home.menu.exists()
    wait_for(lambda: not home.app_dir.exists(), 10, "the install folder is removed")
    assert (kept / "output" / "a1b2c3d4e5f6a7b8c9" / "clip_01.mp4").read_bytes() == b"my clip"
    assert (kept / ".local" / "queue.sqlite3").read_bytes() == b"queue"
    wait_for(lambda: not list((home.path / ".cache").glob("kelo-cleanup-*")), 5, "the cleanup script removes itself")


REMOVE_QUESTION = (
    "Uninstall KELO from this Linux account? Your saved OpenAI key and conversations will stay under your user profile."
)


@pytest.mark.parametrize(
    "making, question",
    [(False, REMOVE_QUESTION), (True, REMOVE_QUESTION + " A clip is being made. Removing KELO now stops it.")],
    ids=["idle", "making-a-clip"],
)
def test_the_remove_question_says_when_a_clip_is_being_made(
    home: Home, tmp_path: Path, making: bool, question: str
) -> None:
    home.app_dir.mkdir(parents=True)
    shutil.copy2(setup_binary(), home.app_dir / "Uninstall-KELO")
    worker = OutsideWorker(home.app_dir / "clips-worker", status={"clip_job_running": making}).wait_listening()
    try:
        asked = uninstall(home, tmp_path, "no")
    finally:
        worker.stop()
    assert [(d["caption"], d["text"]) for d in asked] == [("Remove KELO?", question)]


def blue_pixels(run: SetupRun, path: Path) -> int:
    """Pixels of the dialog's top-left corner, where its icon goes, that are clearly blue."""
    path.parent.mkdir(parents=True, exist_ok=True)
    run.x.run("import", "-window", run.window, str(path))
    out = run.x.run("convert", str(path), "-crop", "90x90+0+0", "-depth", "8", "txt:-")
    found = 0
    for line in out.splitlines()[1:]:
        r, g, b = (int(v) for v in line.split("(", 1)[1].split(")", 1)[0].split(",")[:3])
        found += b > r + 60 and b > 120
    return found


def test_the_remove_question_shows_its_icon(x: XServer, home: Home) -> None:
    # A real message box: no scripted answers.
    run = start_setup(x, home, "--uninstall")
    found = wait_for(
        lambda: x.run("xdotool", "search", "--name", "^Remove KELO\\?$", check=False).split(), 10, "the question"
    )
    run.window = found[-1]
    time.sleep(0.5)
    assert blue_pixels(run, ARTIFACTS / "setup-remove-question.png") > 100
    x.run("xdotool", "windowfocus", "--sync", run.window, check=False)
    x.run("xdotool", "key", "Escape")  # No
    assert run.wait(10) == 0
    assert not home.registration.exists() and not home.app_dir.exists()


WORKER = "http://127.0.0.1:8765"
JOB = "a1b2c3d4e5f6a7b8c9"
POSTING = "p0a1b2c3d4e5f6a7b8c9"


def open_studio(home: Home, tmp_path: Path) -> Kelo:
    """The installed KELO, headless, with the studio opened (its worker runs
    from the install folder on the project's interpreter)."""
    venv = home.app_dir / "clips-worker" / ".venv"
    if not venv.exists():
        venv.symlink_to(ROOT / ".venv")
    kelo = Kelo(
        data_dir=tmp_path / "kelo-data",
        binary=home.app_dir / "KELO",
        env={**home.env(), "OPENAI_API_KEY": "sk-test-uninstall", "PATH": "/usr/bin:/bin"},
    ).start()
    r = kelo.post("/api/clips/launch", timeout=60)
    assert r.status_code == 200 and r.json()["status"] in ("running", "started"), r.text
    wait_for(lambda: kelo_pid(8765) is not None, 30, "the worker listens")
    return kelo


def seed_studio(worker: Path, status: str) -> None:
    """A finished clip, a posting of it and the worker's settings, as a studio in use has them."""
    clip = worker / "output" / JOB / "clip_01.mp4"
    clip.parent.mkdir(parents=True, exist_ok=True)
    clip.write_bytes(b"my clip")
    manifest = {"clips": [{"start": 0.0, "end": 20.0, "file": "clip_01.mp4", "subtitles": "clip_01.ass"}]}
    (clip.parent / "manifest.json").write_text(json.dumps(manifest))
    with sqlite3.connect(worker / ".local" / "queue.sqlite3") as db:
        db.execute("DELETE FROM postings")
        db.execute(
            "INSERT INTO postings (id, job_id, filename, platform, title, caption, visibility, scheduled_at, "
            "status, created_at) VALUES (?, ?, 'clip_01.mp4', 'youtube', 'My clip', 'caption', 'private', "
            "'2030-01-01T00:00:00+00:00', ?, '2029-12-31T00:00:00+00:00')",
            (POSTING, JOB, status),
        )


def test_uninstall_stops_the_studio_and_a_reinstall_brings_its_data_back(
    x: XServer, home: Home, tmp_path: Path
) -> None:
    install(x, home, tmp_path)
    worker = home.app_dir / "clips-worker"
    kelo = open_studio(home, tmp_path)
    pid = kelo_pid(8765)
    seed_studio(worker, "sending")
    (worker / ".env").write_text("YOUTUBE_CLIENT_ID=my-app\n")
    kelo.stop()  # the worker outlives the desktop program

    # An upload in progress: uninstall says so and removes nothing.
    before = home.snapshot()
    told = uninstall(home, tmp_path, "yes")
    assert [(d["caption"], d["text"], d["icon"]) for d in told[1:]] == [
        (
            "KELO Uninstall",
            "KELO was not removed because KELO Clips could not be stopped: A post is uploading. Wait for it to finish.",
            "dialog-error",
        )
    ]
    assert home.registration.exists() and (home.menu / "KELO.desktop").exists()
    assert kelo_pid(8765) == pid
    assert {k: v for k, v in home.snapshot().items() if "/.local/queue" not in k} == {
        k: v for k, v in before.items() if "/.local/queue" not in k
    }

    # Once it is delivered, uninstall stops the worker, then keeps its data.
    seed_studio(worker, "published")
    told = uninstall(home, tmp_path, "yes")
    kept = home.data / "KELO" / "Clips"
    assert told[-1]["text"].endswith(f"Your clips, queue and accounts from KELO Clips were kept in {kept}.")
    assert kelo_pid(8765) is None and not alive(pid)
    wait_for(lambda: not home.app_dir.exists(), 10, "the install folder is removed")
    assert (kept / "output" / JOB / "clip_01.mp4").read_bytes() == b"my clip"

    # A reinstall starts the studio with the earlier clips, queue and settings.
    run = start_setup(x, home, env=kelo_env(tmp_path))
    run.find_window()
    run.click(PRIMARY)
    wait_for(lambda: bar_length(run) == BAR[2] and run.colour(*PRIMARY_FILL) == ACCENT, 60, "the done screen")
    run.screenshot("setup-window-96dpi-done-restored.png")
    run.click(SECONDARY)  # "Close"
    assert run.wait(10) == 0
    assert not kept.exists()
    assert (worker / ".env").read_text() == "YOUTUBE_CLIENT_ID=my-app\n"
    assert stat.S_IMODE((worker / ".local").stat().st_mode) == 0o700
    kelo = open_studio(home, tmp_path)
    try:
        library = requests.get(WORKER + "/api/library", timeout=5).json()
        assert [(j["id"], [c["file"] for c in j["clips"]]) for j in library] == [(JOB, ["clip_01.mp4"])]
        queue = requests.get(WORKER + "/api/queue", timeout=5).json()
        assert [(p["id"], p["status"]) for p in queue] == [(POSTING, "published")]
    finally:
        kelo.stop()
        uninstall(home, tmp_path, "yes")
    assert kelo_pid(8765) is None


@pytest.mark.parametrize(
    "manager,fonts_found,expected",
    [
        ("apt-get", "", ["libwebkit2gtk-4.1-0", "fonts-noto-cjk"]),
        ("apt-get", "Noto Sans CJK JP", ["libwebkit2gtk-4.1-0"]),
        ("dnf", "", ["webkit2gtk4.1", "google-noto-sans-cjk-fonts"]),
        ("pacman", "", ["webkit2gtk-4.1", "noto-fonts-cjk"]),
    ],
)
def test_the_prerequisites_report_names_what_is_missing(
    tmp_path: Path, manager: str, fonts_found: str, expected: list[str]
) -> None:
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, body in ((manager, "exit 0"), ("fc-list", f"echo '{fonts_found}'")):
        (bin_dir / name).write_text(f"#!/bin/sh\n{body}\n")
        (bin_dir / name).chmod(0o755)
    script = ROOT / "installer" / "payload" / "prerequisites" / "webkitgtk-runtime.sh"
    env = {"PATH": str(bin_dir)}  # only the stand-ins: the script's other commands are the shell's own
    out = subprocess.run(["/bin/sh", str(script)], env=env, capture_output=True, text=True, check=True).stdout
    lines = out.splitlines()
    assert len(lines) == len(expected)
    assert all(package in line for package, line in zip(expected, lines, strict=True)), out
