"""The video engine job against a local HTTPS download site: download,
integrity check, unpacking rules and the swap into place."""

from __future__ import annotations

import hashlib
import io
import stat
import time
import zipfile
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

from https_files import HttpsFiles
from worker_stub import FFPROBE_SCRIPT, Program, ffmpeg_script, start_kelo, wait_until, write_executable

ARCHIVE = "/ffmpeg/builds/packages/ffmpeg-9.0.2-essentials_build.zip"
ROOT = "ffmpeg-9.0.2-essentials_build"
CONNECTION = "Could not download the video engine. Check your internet connection and try again."
INTEGRITY = "Video engine download failed its integrity check. Try again."
BAD_PATH = "Unexpected video engine archive path"
MIB = 1 << 20


def archive(*entries: tuple[str, Any]) -> bytes:
    """A zip of (name, content) entries; content "link:target" is a symbolic link."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        for name, content in entries:
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            if isinstance(content, str) and content.startswith("link:"):
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
                z.writestr(info, content[5:])
            else:
                info.external_attr = (stat.S_IFREG | 0o755) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                z.writestr(info, content)
    return out.getvalue()


def tools(prefix: str = ROOT, encoders: str = "libx264") -> list[tuple[str, Any]]:
    return [
        (f"{prefix}/", b""),
        (f"{prefix}/bin/ffmpeg", ffmpeg_script(encoders=encoders)),
        (f"{prefix}/bin/ffprobe", FFPROBE_SCRIPT),
        (f"{prefix}/bin/ffplay", "#!/bin/sh\n"),
        (f"{prefix}/LICENSE", "license text\n"),
        (f"{prefix}/README.txt", "readme\n"),
        (f"{prefix}/doc/ffmpeg.html", "<html></html>"),
    ]


GOOD = archive(*tools())


@pytest.fixture
def site() -> Iterator[HttpsFiles]:
    with HttpsFiles() as s:
        yield s


@pytest.fixture
def engine_program(tmp_path: Path) -> Program:
    p = Program(tmp_path, worker="empty")
    for name in ("ffmpeg", "ffprobe"):
        (p.tools / name).unlink()
    return p


def run_job(program: Program, site: HttpsFiles, digest: str) -> dict[str, str]:
    """Opens the studio with no usable engine and waits for the engine job."""
    env = {
        "PATH": str(program.tools),
        "SSL_CERT_FILE": str(site.ca_file),
        "KELO_MEDIA_BASE_URL": site.base_url,
        "KELO_MEDIA_SHA256": digest,
    }
    kelo = start_kelo(program, **env)
    try:
        r = kelo.post("/api/clips/launch", timeout=30)
        assert (r.status_code, r.json()) == (202, {"preparing": True})
        wait_until(
            lambda: kelo.get("/api/clips/status").json()["setup"]["state"] != "running",
            timeout=60,
            what="the engine job",
        )
        return kelo.get("/api/clips/status").json()["setup"]
    finally:
        kelo.stop()


def media(program: Program) -> Path:
    return program.data_home / "KELO" / "Media"


def leftovers(program: Program) -> list[str]:
    return sorted(p.name for p in media(program).glob("*") if p.name.startswith(("install-", "download-")))


def test_download_verify_and_install(engine_program: Program, site: HttpsFiles) -> None:
    site.serve(ARCHIVE, GOOD)
    digest = hashlib.sha256(GOOD).hexdigest()
    assert run_job(engine_program, site, digest) == {
        "state": "ready",
        "detail": "Video engine ready. Opening your studio…",
    }
    engine = media(engine_program) / "ffmpeg-9.0.2"
    assert sorted(p.relative_to(engine).as_posix() for p in engine.rglob("*")) == [
        "BUILD_SOURCE.txt",
        "LICENSE",
        "README.txt",
        "bin",
        "bin/ffmpeg",
        "bin/ffprobe",
    ]
    note = engine / "BUILD_SOURCE.txt"
    lines = note.read_text().split("\n")
    assert len(lines) == 6 and lines[-1] == "" and lines[1] == site.url(ARCHIVE) and lines[2] == f"SHA256: {digest}"
    assert stat.S_IMODE(note.stat().st_mode) == 0o600
    assert (media(engine_program) / "ffmpeg-9.0.2.zip").read_bytes() == GOOD
    assert leftovers(engine_program) == []
    assert len(site.requests()) == 1

    # A repair after the engine went missing reuses the kept download.
    for p in sorted(engine.rglob("*"), reverse=True):
        p.rmdir() if p.is_dir() else p.unlink()
    engine.rmdir()
    assert run_job(engine_program, site, digest)["state"] == "ready"
    assert (engine / "bin" / "ffmpeg").is_file()
    assert len(site.requests()) == 1

    # With the engine in place, opening the studio needs no job at all.
    kelo = start_kelo(engine_program, PATH=str(engine_program.tools))
    r = kelo.post("/api/clips/launch", timeout=30)
    assert r.status_code == 404  # past the engine check: this program has no worker
    kelo.stop()


def test_a_broken_included_engine_is_replaced_in_place(tmp_path: Path, site: HttpsFiles) -> None:
    p = Program(tmp_path, worker="empty")
    included = p.worker / "runtime-0.6.13" / "media"
    write_executable(included / "bin" / "ffmpeg", ffmpeg_script(encoders="libx265"))
    write_executable(included / "bin" / "ffprobe", FFPROBE_SCRIPT)
    site.serve(ARCHIVE, GOOD)
    assert run_job(p, site, hashlib.sha256(GOOD).hexdigest())["state"] == "ready"
    assert "libx264" in (included / "bin" / "ffmpeg").read_text()
    (previous,) = [d for d in included.parent.iterdir() if d.name.startswith("media-previous-")]
    assert len(previous.name) == len("media-previous-") + 8
    assert int(previous.name[-8:], 16) >= 0 and "libx265" in (previous / "bin" / "ffmpeg").read_text()
    assert not (media(p) / "ffmpeg-9.0.2").exists()


def redirect_chain(site: HttpsFiles, hops: int) -> None:
    for i in range(hops):
        site.redirect(f"{ARCHIVE}" if i == 0 else f"/hop/{i}", site.url(f"/hop/{i + 1}"))
    site.serve(f"/hop/{hops}", GOOD)


@pytest.mark.parametrize(
    "name,prepare,expected",
    [
        ("five redirects", lambda s: redirect_chain(s, 5), "ready"),
        ("six redirects", lambda s: redirect_chain(s, 6), CONNECTION),
        ("redirect to http", lambda s: s.redirect(ARCHIVE, "http://downloads.example.invalid/engine.zip"), CONNECTION),
        ("missing", lambda s: None, "Video engine download returned HTTP 404. Try again later."),
    ],
)
def test_download_answers(engine_program: Program, site: HttpsFiles, name: str, prepare: Any, expected: str) -> None:
    prepare(site)
    setup = run_job(engine_program, site, hashlib.sha256(GOOD).hexdigest())
    assert (setup["state"] if expected == "ready" else setup["detail"]) == expected, name
    assert leftovers(engine_program) == []


def test_a_body_over_the_limit_fails_the_integrity_check(engine_program: Program, site: HttpsFiles) -> None:
    size = 200 * MIB + 1
    site.serve(ARCHIVE, zeros=size)
    digest = hashlib.sha256(bytes(size)).hexdigest()  # even the right digest does not help
    assert run_job(engine_program, site, digest) == {"state": "failed", "detail": INTEGRITY}
    assert list(media(engine_program).iterdir()) == []


def test_a_wrong_digest_leaves_nothing_behind(engine_program: Program, site: HttpsFiles) -> None:
    site.serve(ARCHIVE, GOOD)
    assert run_job(engine_program, site, "0" * 64) == {"state": "failed", "detail": INTEGRITY}
    assert list(media(engine_program).iterdir()) == []


HOSTILE = [
    ("parent path", lambda: archive(*tools(), ("../escape/bin/ffmpeg", "x")), BAD_PATH),
    ("folded parent path", lambda: archive(("a/../../bin/ffprobe", "x"), *tools()), BAD_PATH),
    ("absolute path", lambda: archive(("/etc/bin/ffmpeg", "x"), *tools()), BAD_PATH),
    ("drive colon", lambda: archive(("C:/engine/bin/ffmpeg", "x"), *tools()), BAD_PATH),
    ("symbolic link", lambda: archive((f"{ROOT}/bin/ffmpeg", "link:/bin/sh"), *tools()[2:]), BAD_PATH),
    ("duplicate", lambda: archive(*tools(), ("other/bin/ffmpeg", "x")), "Duplicate video engine archive entry"),
    (
        "top-level bin only",
        lambda: archive(("bin/ffmpeg", ffmpeg_script()), (f"{ROOT}/bin/ffprobe", FFPROBE_SCRIPT)),
        "The download is missing a video engine component",
    ),
    (
        "oversize entry",
        lambda: archive((f"{ROOT}/bin/ffmpeg", bytes(300 * MIB + 1)), *tools()[2:]),
        "Video engine archive exceeds expected size",
    ),
    (
        "engine without H.264",
        lambda: archive(*tools(encoders="libx265")),
        "This video engine cannot encode the required MP4 format.",
    ),
    ("not a zip", lambda: b"PK\x03\x04 but nothing more", "Not a zip archive"),
]


@pytest.mark.parametrize("name,body,expected", HOSTILE, ids=[c[0] for c in HOSTILE])
def test_hostile_archives_are_refused(
    engine_program: Program, site: HttpsFiles, name: str, body: Any, expected: str
) -> None:
    body = body()
    site.serve(ARCHIVE, body)
    assert run_job(engine_program, site, hashlib.sha256(body).hexdigest()) == {"state": "failed", "detail": expected}
    assert not (media(engine_program) / "ffmpeg-9.0.2").exists()
    assert leftovers(engine_program) == []
    assert not (engine_program.root / "escape").exists()


def test_engine_job_does_nothing_while_another_setup_runs(engine_program: Program, site: HttpsFiles) -> None:
    # A repair job that spends its time probing a slow interpreter.
    worker = engine_program.worker
    (worker / "server.py").write_text("")
    (worker / "requirements.txt").write_text("")
    write_executable(worker / ".venv" / "bin" / "python3", "#!/bin/sh\n/bin/sleep 3\nexit 1\n")
    kelo = start_kelo(
        engine_program,
        PATH=str(engine_program.tools),
        KELO_MEDIA_BASE_URL=site.base_url,
        SSL_CERT_FILE=str(site.ca_file),
    )
    assert kelo.post("/api/clips/setup").json() == {"started": True}
    r = kelo.post("/api/clips/launch", timeout=30)
    assert (r.status_code, r.json()) == (202, {"preparing": True})
    time.sleep(0.5)
    assert kelo.get("/api/clips/status").json()["setup"]["detail"] == "Checking your video workspace…"
    assert site.requests() == []
    kelo.stop()
