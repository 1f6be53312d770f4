"""The worker's frame, black-box: guard, page, assets, status, start-up repairs."""

from __future__ import annotations

import hashlib
import os
import subprocess
from pathlib import Path

from kelo_clips.vault import credential_protection
from worker_process import WorkerProcess

INTERRUPTED = "Worker closed during submission. Check the platform before trying again."
SECURITY_HEADERS = {
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
    "Content-Security-Policy": "frame-ancestors 'self' http://127.0.0.1:48791 http://localhost:48791",
}


def sql(db: Path, statement: str) -> str:
    return subprocess.run(["sqlite3", str(db), statement], check=True, capture_output=True, text=True).stdout.strip()


def insert_posting(db: Path, post_id: str, status: str) -> None:
    sql(
        db,
        "INSERT INTO postings (id, job_id, filename, platform, title, caption, visibility, "
        "scheduled_at, status, created_at) VALUES "
        f"('{post_id}', 'aaaaaaaaaaaaaaaaaa', 'clip_01.mp4', 'youtube', 'T', 'C', 'public', "
        f"'2026-01-01T10:00:00+00:00', '{status}', '2026-01-01T09:00:00+00:00')",
    )


def test_status_reply_identifies_the_worker(start_worker) -> None:
    status = start_worker().get("/api/status").json()
    assert (status["version"], status["render_engine"], status["post_safety"]) == (
        "0.6.13",
        "FFmpeg",
        "consent per destination",
    )
    assert status["ready"] is False
    assert status["media"] == {"ready": True, "message": "Video engine ready"}
    assert set(status["platforms"]) == {"youtube", "instagram", "facebook", "tiktok"}
    assert status["platforms"]["facebook"]["pages"] == []
    assert all(
        p["permission"] == "requires approved developer app and creator consent" and p["connected"] is False
        for p in status["platforms"].values()
    )


def test_request_guard(start_worker) -> None:
    worker = start_worker()
    token = worker.token()
    assert len(token) == 43 and "=" not in token
    desktop_origin = {"Origin": "http://127.0.0.1:48791"}
    cases = [
        # method, path, token, headers, status, text
        ("POST", "/api/restart-status", token, desktop_origin, 403, "Foreign origin blocked"),
        ("DELETE", "/api/restart-status", token, {"Origin": "null"}, 403, "Foreign origin blocked"),
        ("POST", "/api/restart-status", None, {}, 403, "Missing local session authorization"),
        ("PUT", "/api/restart-status", "x" * 43, {}, 403, "Missing local session authorization"),
        (
            "PATCH",
            "/api/restart-status",
            None,
            {"Origin": "http://localhost:8765"},
            403,
            "Missing local session authorization",
        ),
        # Passing the guard reaches the router, which has no POST here.
        ("POST", "/api/restart-status", token, {}, 405, None),
        ("POST", "/api/restart-status", token, {"Origin": "http://127.0.0.1:8765"}, 405, None),
        ("POST", "/api/restart-status", token, {"Origin": "http://localhost:8765"}, 405, None),
        ("GET", "/api/status", None, {"Host": "evil.example:8765"}, 400, None),
        ("GET", "/api/status", None, {"Host": "127.0.0.1.evil.example"}, 400, None),
        ("GET", "/api/status", None, {"Host": "localhost:8765"}, 200, None),
        ("GET", "/assets/server.py", None, {}, 404, '{"detail":"Asset not found"}'),
        ("GET", "/assets/..%2Fserver.py", None, {}, 404, None),
        ("GET", "/assets/index.html", None, {}, 404, '{"detail":"Asset not found"}'),  # shipped, not listed
        ("GET", "/docs", None, {}, 404, None),
    ]
    for method, path, tok, headers, status, text in cases:
        headers = dict(headers)
        if tok is not None:
            headers["x-kelo-csrf"] = tok
        reply = worker.http.request(method, worker.url + path, headers=headers, timeout=10)
        assert reply.status_code == status, (method, path, headers, reply.text)
        if text is not None:
            assert reply.text == text
        if status not in (403,):
            for name, value in SECURITY_HEADERS.items():
                assert reply.headers.get(name) == value, (path, name)


def test_the_desktop_page_on_its_own_port_may_frame_the_studio(start_worker) -> None:
    # A worker started by KELO inherits KELO's port.
    for port, allowed in (("48800", "48800"), ("nonsense", "48791"), ("70000", "48791")):
        worker = start_worker(KELO_PORT=port)
        reply = worker.get("/")
        worker.stop()
        assert reply.headers["Content-Security-Policy"] == (
            f"frame-ancestors 'self' http://127.0.0.1:{allowed} http://localhost:{allowed}"
        ), port
        # The page talks to that desktop page alone.
        assert f'<meta name="kelo-desktop" content="http://127.0.0.1:{allowed}">' in reply.text, port


STUDIO_ASSETS = {
    "memes.js": "text/javascript",
    "connections.js": "text/javascript",
    "assistant.js": "text/javascript",
    "post-assistant.js": "text/javascript",
    "review-choices.js": "text/javascript",
    "discovery.js": "text/javascript",
    "studio.js": "text/javascript",
    "dom.js": "text/javascript",
    "api.js": "text/javascript",
    "page.js": "text/javascript",
    "library.js": "text/javascript",
    "queue.js": "text/javascript",
    "daily.js": "text/javascript",
    "tokens.css": "text/css",
    "studio.css": "text/css",
    "creative.css": "text/css",
    "icon.svg": "image/svg+xml",
    "favicon.ico": "image/x-icon",
    "connection-guide.html": "text/html",
    "connection-guide.mp4": "video/mp4",
    "guide-cover.png": "image/png",
    "callback.js": "text/javascript",
    "platform-guide.js": "text/javascript",
    "guide-youtube.html": "text/html",
    "guide-instagram.html": "text/html",
    "guide-facebook.html": "text/html",
    "guide-tiktok.html": "text/html",
}


def test_every_listed_studio_file_is_served_with_its_type(start_worker) -> None:
    worker = start_worker()
    for name, media_type in STUDIO_ASSETS.items():
        reply = worker.get("/assets/" + name)
        assert reply.status_code == 200 and reply.content, name
        assert reply.headers["content-type"].split(";")[0] == media_type, name
    page = worker.get("/").text
    assert worker.token() in page and "__KELO_" not in page


def test_page_carries_a_new_token_each_start(start_worker, data_root: Path) -> None:
    first = start_worker()
    old_token = first.token()
    first.stop()
    second = start_worker()
    assert second.post("/api/restart-status", token=old_token).text == "Missing local session authorization"
    assert second.post("/api/restart-status", token=second.token()).status_code == 405


def test_restart_settles_interrupted_submissions(start_worker, data_root: Path) -> None:
    db = data_root / ".local" / "queue.sqlite3"
    start_worker().stop()
    insert_posting(db, "a" * 20, "sending")
    insert_posting(db, "b" * 20, "approved")
    worker = start_worker()
    assert sql(db, "SELECT status, error FROM postings ORDER BY id") == (f"needs_review|{INTERRUPTED}\napproved|")
    assert worker.get("/api/restart-status").json() == {"active": False}
    queue = {item["id"]: item for item in worker.get("/api/queue").json()}
    assert queue["a" * 20]["status"] == "needs_review"
    assert queue["a" * 20]["delivery"]["message"] == INTERRUPTED
    assert queue["b" * 20]["delivery"]["state"] == "scheduled"
    assert queue["b" * 20]["local_copy"] == "pending_delivery"

    insert_posting(db, "c" * 20, "sending")
    assert worker.get("/api/restart-status").json() == {"active": True}


def test_second_worker_on_the_same_data_root_touches_nothing(start_worker, data_root: Path) -> None:
    db = data_root / ".local" / "queue.sqlite3"
    first = start_worker()
    insert_posting(db, "d" * 20, "sending")  # the live upload of the first worker
    before = hashlib.sha256(db.read_bytes()).hexdigest()
    second = WorkerProcess(data_root, port=8766)
    ended = subprocess.run(
        second.command(), cwd=Path(__file__).parent.parent, env=second.env, capture_output=True, text=True, timeout=60
    )
    assert ended.returncode != 0
    assert "already using the data folder" in ended.stderr
    assert hashlib.sha256(db.read_bytes()).hexdigest() == before
    assert sql(db, "SELECT status FROM postings") == "sending"
    assert first.get("/api/restart-status").json() == {"active": True}


def test_status_follows_the_desktop_key_file(start_worker, tmp_path: Path, monkeypatch) -> None:
    profile, home = tmp_path / "desktop", tmp_path / "home"
    profile.mkdir()
    monkeypatch.setenv("XDG_DATA_HOME", str(home))
    key_file = profile / "api-key.dpapi"
    worker = start_worker(KELO_DESKTOP_PROFILE=str(profile), XDG_DATA_HOME=str(home))

    def ready_after(write, stamp: int) -> bool:
        write()
        if key_file.exists():
            os.utime(key_file, ns=(stamp, stamp))
        return worker.get("/api/status").json()["ready"]

    assert worker.get("/api/status").json()["ready"] is False
    key = "sk-proj-" + "k" * 40
    assert ready_after(lambda: credential_protection.write_protected_file(key_file, key.encode()), 10**18)
    # A file that cannot be read as a key keeps the key in use.
    assert ready_after(lambda: key_file.write_bytes(b"KLPB damaged"), 10**18 + 10**9)
    assert ready_after(lambda: credential_protection.write_protected_file(key_file, b"not a key"), 10**18 + 2 * 10**9)
    assert not ready_after(key_file.unlink, 0)
    assert ready_after(lambda: credential_protection.write_protected_file(key_file, key.encode()), 10**18 + 3 * 10**9)
