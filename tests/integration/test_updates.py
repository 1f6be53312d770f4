"""Update checks and the install hand-off, against a local HTTPS update server
on 127.0.0.1:443 (the suite runs in its own network namespace)."""

from __future__ import annotations

import hashlib
import re
import threading
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

from kelo_harness import Kelo
from setup_harness import Home, XServer, kelo_pid, quit_kelo, setup_binary, wait_for
from update_server import Reply, UpdateServer

NO_INSTALLER = "No verified newer installer is available. Check for updates first."
INTEGRITY = "Update integrity verification failed. Nothing was installed."
RFC3339_Z = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")


@pytest.fixture
def server() -> Iterator[UpdateServer]:
    with UpdateServer() as s:
        yield s


def kelo_env(server: UpdateServer, tmp_path: Path) -> dict[str, str]:
    return {
        "KELO_UPDATE_BASE_URL": server.base_url,
        "SSL_CERT_FILE": str(server.ca_file),
        # Downloads land in <cache>/KELO-Updates.
        "XDG_RUNTIME_DIR": "",
        "XDG_CACHE_HOME": str(tmp_path / "cache"),
    }


@pytest.fixture
def kelo(server: UpdateServer, tmp_path: Path) -> Iterator[Kelo]:
    with Kelo(data_dir=tmp_path / "data", env=kelo_env(server, tmp_path)) as k:
        yield k


def check(kelo: Kelo, status: int) -> dict[str, Any]:
    r = kelo.post("/api/updates/check")
    assert r.status_code == status, r.text
    return r.json()


def test_check_reports_the_manifest_and_keeps_the_last_good_one(server: UpdateServer, kelo: Kelo) -> None:
    before = kelo.get("/api/updates").json()
    assert before == {
        "version": "1.5.20",
        "latest": "",
        "available": False,
        "notes": "",
        "lastChecked": "",
        "error": "",
        "automaticChecks": True,
        "automaticInstall": False,
    }

    server.publish("1.5.100", b"x" * 10, notes="Faster clips.")
    good = check(kelo, 200)
    assert (good["latest"], good["available"], good["notes"], good["error"]) == ("1.5.100", True, "Faster clips.", "")
    assert RFC3339_Z.match(good["lastChecked"])
    assert server.requests("/updates/latest.json")[-1].header("User-Agent") == "KELO-Desktop/1.5.20"

    server.script("GET", "/updates/latest.json", Reply(status=503, body="busy"))
    time.sleep(1.1)  # lastChecked has whole seconds
    failed = check(kelo, 502)
    assert failed["error"] == "Update server returned an error"
    assert (failed["latest"], failed["available"], failed["notes"]) == ("1.5.100", True, "Faster clips.")
    assert failed["lastChecked"] > good["lastChecked"]

    server.script("GET", "/updates/latest.json", Reply(body=server.manifest, close_after=20))
    assert check(kelo, 502)["error"] == "Update manifest invalid"
    assert check(kelo, 200)["error"] == ""
    server.stop()
    unreachable = check(kelo, 502)
    assert (unreachable["error"], unreachable["latest"]) == ("Update server not reachable", "1.5.100")


def manifest_cases(base: str) -> list[tuple[str, dict[str, Any]]]:
    good = {"version": "1.6.0", "url": base + "/downloads/1.6.0/KELO-Setup", "sha256": "ab" * 32, "notes": ""}
    host = base.split("://", 1)[1]

    def but(**change: Any) -> dict[str, Any]:
        return {**good, **change}

    return [
        ("two-part version", but(version="1.6")),
        ("prefixed version", but(version="v1.6.0")),
        ("upper-case digest", but(sha256="AB" * 32)),
        ("http", but(url=f"http://{host}/downloads/1.6.0/KELO-Setup")),
        ("another host", but(url="https://127.0.0.2/downloads/1.6.0/KELO-Setup")),
        ("a port", but(url=f"https://{host}:443/downloads/1.6.0/KELO-Setup")),
        ("a fragment", but(url=f"https://{host}/downloads/1.6.0/KELO-Setup#x")),
        ("user information", but(url=f"https://u@{host}/downloads/1.6.0/KELO-Setup")),
        ("another file name", but(url=f"https://{host}/downloads/1.6.0/Other-Setup")),
        ("a wrong type", but(version=160)),
        ("not an object", ["1.6.0"]),  # type: ignore[list-item]
        ("longer than 4096 bytes", but(notes="n" * 5000)),
    ]


def test_invalid_manifests_are_refused_and_change_nothing(server: UpdateServer, kelo: Kelo) -> None:
    server.manifest = {
        "version": "1.6.0",
        "url": server.base_url + "/downloads/KELO-Setup",
        "sha256": "ab" * 32,
        "notes": "kept",
    }
    assert check(kelo, 200)["latest"] == "1.6.0"
    for what, manifest in manifest_cases(server.base_url):
        server.manifest = manifest
        report = check(kelo, 502)
        assert report["error"] == "Update manifest invalid", what
        assert (report["latest"], report["notes"]) == ("1.6.0", "kept"), what


def test_same_version_is_not_available_and_not_installed(server: UpdateServer, kelo: Kelo) -> None:
    assert kelo.post("/api/updates/install").json() == {"error": NO_INSTALLER}
    server.publish("1.5.20", b"x" * 600000)
    report = check(kelo, 200)
    assert (report["latest"], report["available"]) == ("1.5.20", False)
    r = kelo.post("/api/updates/install")
    assert (r.status_code, r.json()) == (409, {"error": NO_INSTALLER})
    assert not server.requests("/downloads/1.5.20/KELO-Setup")


def test_first_automatic_check_comes_about_three_seconds_after_start(server: UpdateServer, tmp_path: Path) -> None:
    server.publish("1.6.0", b"x" * 10)
    k = Kelo(data_dir=tmp_path / "data", env=kelo_env(server, tmp_path))
    started = time.monotonic()
    with k:
        assert k.get("/api/updates").json()["lastChecked"] == ""
        wait_for(lambda: server.requests("/updates/latest.json"), 10, "the first automatic check")
        assert time.monotonic() - started >= 2.5
        wait_for(lambda: k.get("/api/updates").json()["latest"] == "1.6.0", 5, "the report shows the manifest")
        time.sleep(1)
        assert len(server.requests("/updates/latest.json")) == 1


def updates_folder(tmp_path: Path) -> Path:
    return tmp_path / "cache" / "KELO-Updates"


@pytest.mark.parametrize(
    "what,reply,status,error",
    [
        ("one byte short", Reply(body=b"x" * 499999), 502, INTEGRITY),
        ("another digest", Reply(body=b"y" * 600000), 502, INTEGRITY),
        ("a body cut short", Reply(body=b"x" * 600000, close_after=300000), 502, INTEGRITY),
        (
            "announced too long",
            Reply(body=b"x" * 10, content_length=536870913, close_after=10),
            502,
            "Unexpected update download",
        ),
        ("not found", Reply(status=404, body="gone"), 502, "Unexpected update download"),
    ],
)
def test_failed_downloads_leave_no_part_file(
    server: UpdateServer, kelo: Kelo, tmp_path: Path, what: str, reply: Reply, status: int, error: str
) -> None:
    server.publish("1.6.0", b"x" * 600000 if what != "one byte short" else b"x" * 499999)
    check(kelo, 200)
    server.script("GET", "/downloads/1.6.0/KELO-Setup", reply)
    r = kelo.post("/api/updates/install")
    assert (r.status_code, r.json()) == (status, {"error": error}), what
    folder = updates_folder(tmp_path)
    assert list(folder.iterdir()) == [], what
    assert folder.stat().st_mode & 0o777 == 0o700
    assert kelo.proc is not None and kelo.proc.poll() is None


def test_a_second_install_during_a_download_is_refused(server: UpdateServer, kelo: Kelo) -> None:
    server.publish("1.6.0", b"x" * 600000)
    check(kelo, 200)
    # A download that takes a while, and does not match in the end.
    server.script("GET", "/downloads/1.6.0/KELO-Setup", Reply(pieces=[b"y" * 300000, (1.5, b"y" * 300000)]))
    first: dict[str, Any] = {}
    t = threading.Thread(target=lambda: first.update(r=kelo.post("/api/updates/install")))
    t.start()
    wait_for(lambda: server.requests("/downloads/1.6.0/KELO-Setup"), 5, "the download starts")
    second = kelo.post("/api/updates/install")
    t.join()
    assert (second.status_code, second.json()) == (409, {"error": "An update is already being downloaded."})
    assert first["r"].json() == {"error": INTEGRITY}


@pytest.fixture(scope="module")
def x() -> Iterator[XServer]:
    server = XServer()
    yield server
    server.close()


def test_install_starts_the_verified_setup_which_installs_and_opens_the_new_kelo(
    server: UpdateServer, tmp_path: Path, x: XServer
) -> None:
    setup = setup_binary().read_bytes()
    server.publish("1.5.21", setup)
    home = Home(tmp_path / "home")
    home.path.mkdir()
    env = {**kelo_env(server, tmp_path), **x.env(), "HOME": str(home.path), "XDG_DATA_HOME": "", "XDG_CONFIG_HOME": ""}
    old = Kelo(data_dir=tmp_path / "data", env=env).start()
    try:
        check(old, 200)
        r = old.post("/api/updates/install")
        answered = time.monotonic()
        assert (r.status_code, r.json()) == (200, {"installing": True, "version": "1.5.21"})
        assert old.proc is not None and old.proc.wait(10) == 0
        assert time.monotonic() - answered >= 0.5
    finally:
        old.stop()

    staged = updates_folder(tmp_path) / "KELO-Setup-1.5.21"
    assert hashlib.sha256(staged.read_bytes()).hexdigest() == hashlib.sha256(setup).hexdigest()
    assert staged.stat().st_mode & 0o777 == 0o700
    assert [p.name for p in updates_folder(tmp_path).iterdir()] == ["KELO-Setup-1.5.21"]

    # The setup program runs on alone: it installs, then opens the new KELO.
    wait_for(lambda: kelo_pid() is not None, 30, "the new KELO listens")
    assert Path(f"/proc/{kelo_pid()}/exe").resolve() == (home.app_dir / "KELO").resolve()
    assert (home.app_dir / "Uninstall-KELO").read_bytes() == setup
    assert home.registration.exists()
    quit_kelo()
