"""The Python environment job: a real virtual environment made with the
system Python 3.11, with the worker's packages installed offline from the
wheels folder beside the worker, then used by the launch."""

from __future__ import annotations

import base64
import hashlib
import re
import stat
import zipfile
from pathlib import Path

import pytest

from worker_stub import DENO, PACKAGES, SERVER, Program, start_kelo, wait_until

PYTHON311 = Path("/usr/bin/python3.11")


def build_wheel(folder: Path, name: str, modules: dict[str, str]) -> Path:
    """A pure-Python wheel holding the given top-level modules."""
    dist = f"{name}-1.0"
    files = {f"{module}.py": text.encode() for module, text in modules.items()}
    files[f"{dist}.dist-info/METADATA"] = f"Metadata-Version: 2.1\nName: {name}\nVersion: 1.0\n".encode()
    files[f"{dist}.dist-info/WHEEL"] = (
        b"Wheel-Version: 1.0\nGenerator: kelo-tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    )
    record = [
        f"{path},sha256={base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b'=').decode()},{len(data)}"
        for path, data in files.items()
    ]
    files[f"{dist}.dist-info/RECORD"] = ("\n".join(record + [f"{dist}.dist-info/RECORD,,"]) + "\n").encode()
    folder.mkdir(parents=True, exist_ok=True)
    wheel = folder / f"{dist}-py3-none-any.whl"
    with zipfile.ZipFile(wheel, "w") as z:
        for path, data in files.items():
            z.writestr(path, data)
    return wheel


def repair_program(root: Path, requirement: str) -> Program:
    p = Program(root, worker="empty")
    (p.worker / "server.py").write_text(SERVER)
    (p.worker / "requirements.txt").write_text(requirement + "\n")
    modules = {name: "" for name in PACKAGES} | {"uvicorn": SERVER, "deno": DENO}
    build_wheel(p.worker / "wheels", "kelo_stub_deps", modules)
    (p.tools / "python3.11").symlink_to(PYTHON311)
    return p


def run_setup(program: Program) -> dict[str, str]:
    kelo = start_kelo(program, PATH=str(program.tools))
    try:
        assert kelo.post("/api/clips/setup").json() == {"started": True}
        wait_until(
            lambda: kelo.get("/api/clips/status").json()["setup"]["state"] != "running",
            timeout=240,
            what="the environment job",
        )
        return kelo.get("/api/clips/status").json()["setup"]
    finally:
        kelo.stop()


pytestmark = pytest.mark.skipif(not PYTHON311.exists(), reason="needs the system Python 3.11")


def test_a_fresh_environment_is_built_offline_and_used(tmp_path: Path) -> None:
    p = repair_program(tmp_path, "kelo-stub-deps==1.0")
    assert run_setup(p) == {"state": "ready", "detail": "Video tools verified. Opening your studio…"}
    (env,) = [d for d in p.worker.iterdir() if d.name.startswith(".venv-repair-")]
    assert re.fullmatch(r"\.venv-repair-\d{19}", env.name)
    marker = env / ".kelo-ready"
    assert marker.read_bytes() == b"verified\n" and stat.S_IMODE(marker.stat().st_mode) == 0o600

    kelo = start_kelo(p, PATH=str(p.tools))
    try:
        r = kelo.post("/api/clips/launch", timeout=30)
        assert (r.status_code, r.json()) == (200, {"url": "http://127.0.0.1:8765", "status": "started"})
        (start,) = p.events("start")
        assert start["argv"][0] == str(env / "bin" / "python3")
    finally:
        kelo.stop()
        p.kill_workers()


def test_a_failed_install_reports_its_step_and_is_never_used(tmp_path: Path) -> None:
    p = repair_program(tmp_path, "kelo-missing-package==1.0")
    setup = run_setup(p)
    assert setup["state"] == "failed"
    assert setup["detail"] == (
        "Installing required video packages failed. Open Setup details below for the exact "
        "error, then choose Repair video tools."
    )
    assert setup["diagnostics"].startswith("Installing required video packages\n")
    assert "kelo-missing-package" in setup["diagnostics"]
    (env,) = [d for d in p.worker.iterdir() if d.name.startswith(".venv-repair-")]
    assert not (env / ".kelo-ready").exists()
