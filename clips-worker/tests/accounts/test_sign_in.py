"""Sign-ins end to end: the real worker, a browser that follows the redirects,
and the platforms' fake answering as their real hosts."""

from __future__ import annotations

import re
import stat
from collections.abc import Iterator
from pathlib import Path
from typing import Any
from urllib.parse import parse_qs, quote, urlsplit

import pytest
import requests

from platform_fake import PlatformFake
from platform_fixtures import STORAGE
from worker_process import WorkerProcess

WORKER = "http://127.0.0.1:8765"
APPS = {
    "youtube": {"client_id": "424242-fake.apps.googleusercontent.com", "client_secret": "yt-app-secret-7f3a"},
    "instagram": {
        "client_id": "880001",
        "client_secret": "ig-app-secret-91c2",
        "redirect_uri": f"{WORKER}/api/oauth/instagram/callback",
    },
    "facebook": {
        "client_id": "770001",
        "client_secret": "fb-app-secret-55d0",
        "redirect_uri": f"{WORKER}/api/oauth/facebook/callback",
    },
    "tiktok": {"client_id": "tt-client-key-1", "client_secret": "tt-app-secret-c81e"},
}
ACCOUNTS = {
    "youtube": "Fake Creator Channel",
    "instagram": "Instagram Professional: @fake.creator",
    "facebook": "Fake Creator Page",
    "tiktok": "TikTok: fake-open-id-0001",
}
STATE_INVALID = "Login state expired or invalid. Start account connection again."

# Every reply of the worker in this module, and every secret the tests used:
# no reply may carry any of them.
REPLIES: list[str] = []
SECRETS: set[str] = {app["client_secret"] for app in APPS.values()} | {STORAGE["secret_access_key"]}


def _record(reply: requests.Response, *_args: Any, **_kwargs: Any) -> None:
    if reply.url.startswith(WORKER):
        REPLIES.append(" ".join([str(reply.status_code), *map(str, reply.headers.values()), reply.text]))


@pytest.fixture(scope="module", autouse=True)
def no_secret_in_any_reply() -> Iterator[None]:
    yield
    assert REPLIES
    leaked = {secret for secret in SECRETS for reply in REPLIES if secret in reply}
    assert not leaked


class Studio:
    """The worker as the studio page and the user's browser use it."""

    def __init__(self, worker: WorkerProcess) -> None:
        self.worker = worker
        self.http = requests.Session()
        self.http.hooks["response"].append(_record)
        self.token = self.get("/").text.split('name="kelo-csrf" content="')[1].split('"')[0]

    def get(self, path: str) -> requests.Response:
        return self.http.get(WORKER + path, timeout=60)

    def send(self, method: str, path: str, **kwargs: Any) -> requests.Response:
        return self.http.request(method, WORKER + path, headers={"x-kelo-csrf": self.token}, timeout=60, **kwargs)

    def status(self, platform: str) -> dict[str, Any]:
        return self.get("/api/status").json()["platforms"][platform]

    def start(self, platform: str, query: str = "") -> str:
        reply = self.send("POST", f"/api/oauth/{platform}/start{query}")
        assert reply.status_code == 200, reply.text
        return reply.json()["url"]

    def browse(self, url: str) -> tuple[str, str]:
        """Follows a sign-in in the browser: (the callback address, where the worker sent the browser)."""
        reply = self.http.get(url, timeout=60)
        callback = next(r for r in reply.history if urlsplit(r.url).path.startswith("/api/oauth/"))
        return callback.url, callback.headers["Location"]


@pytest.fixture
def studio(platforms: PlatformFake, start_worker: Any, data_root: Path) -> Iterator[Studio]:
    for platform, app in APPS.items():
        platforms.register_app(platform, app["client_id"], app["client_secret"])
    studio = Studio(start_worker())
    for platform, app in APPS.items():
        assert studio.send("PUT", f"/api/connections/{platform}", json=app).status_code == 200
    yield studio
    SECRETS.update(platforms.issued)
    on_disk = [p for p in data_root.rglob("*") if p.is_file()]
    assert {p.name for p in on_disk} >= {"vault.bin", "vault-key.dpapi"}
    local = data_root / ".local"
    assert stat.S_IMODE(local.stat().st_mode) == 0o700
    assert {stat.S_IMODE((local / name).stat().st_mode) for name in ("vault.bin", "vault-key.dpapi")} == {0o600}
    assert not [(p.name, s) for p in on_disk for s in platforms.issued + list(SECRETS) if s.encode() in p.read_bytes()]


def query_of(url: str) -> dict[str, str]:
    return {k: v[0] for k, v in parse_qs(urlsplit(url).query).items()}


def check_authorisation_address(platform: str, url: str) -> None:
    parts, query = urlsplit(url), query_of(url)
    expected = {
        "youtube": ("accounts.google.com", "/o/oauth2/v2/auth"),
        "instagram": ("www.instagram.com", "/oauth/authorize"),
        "facebook": ("www.facebook.com", "/v24.0/dialog/oauth"),
        "tiktok": ("www.tiktok.com", "/v2/auth/authorize/"),
    }[platform]
    assert (parts.scheme, parts.hostname, parts.path) == ("https", *expected)
    assert query["response_type"] == "code" and len(query["state"]) == 43
    assert query.get("client_id", query.get("client_key")) == APPS[platform]["client_id"]
    pkce = {
        "youtube": r"[A-Za-z0-9_-]{43}",  # URL-safe base64 of SHA-256, unpadded
        "tiktok": r"[0-9a-f]{64}",  # TikTok's desktop rule: lowercase hex
    }
    if platform in pkce:
        assert re.fullmatch(pkce[platform], query["code_challenge"]) and query["code_challenge_method"] == "S256"
        assert query["redirect_uri"] == f"{WORKER}/api/oauth/{platform}/callback"
    else:
        assert "code_challenge" not in query
    extra = {
        "youtube": {"access_type": "offline", "prompt": "consent", "include_granted_scopes": "true"},
        "instagram": {
            "enable_fb_login": "0",
            "force_authentication": "1",
            "scope": "instagram_business_basic,instagram_business_content_publish",
        },
        "facebook": {"scope": "pages_show_list,pages_read_engagement,pages_manage_posts"},
        "tiktok": {"scope": "user.info.basic,video.publish"},
    }[platform]
    assert {k: query.get(k) for k in extra} == extra


@pytest.mark.parametrize("platform", list(APPS))
def test_sign_in_connects_and_refuses_every_misused_state(studio: Studio, platform: str) -> None:
    assert studio.status(platform) | {"connected": True} == {
        "configured": True,
        "connected": True,
        "account": "",
        "permission": "requires approved developer app and creator consent",
        "needs_reconnect": False,
        **({"pages": [], "page_id": ""} if platform == "facebook" else {}),
    }
    url = studio.start(platform)
    check_authorisation_address(platform, url)
    callback, target = studio.browse(url)
    assert target == f"/?connected={platform}"
    if platform == "facebook":
        waiting = studio.status("facebook")
        assert (waiting["connected"], waiting["account"]) == (False, "Choose your Facebook Page")
        assert waiting["pages"] == [{"id": "1000000000001", "name": "Fake Creator Page"}], "only Pages it can post to"
        refused = studio.send("POST", "/api/accounts/facebook/page", json={"page_id": "1000000000002"})
        assert (refused.status_code, refused.json()) == (
            400,
            {"detail": "Choose a Page returned by your Facebook sign-in."},
        )
        chosen = studio.send("POST", "/api/accounts/facebook/page", json={"page_id": "1000000000001"})
        assert chosen.json() == {"connected": True, "account": "Fake Creator Page", "page_id": "1000000000001"}
    connected = studio.status(platform)
    assert (connected["connected"], connected["account"]) == (True, ACCOUNTS[platform])
    assert connected["last_connection_attempt"]["ok"] is True
    assert connected["last_connection_attempt"]["message"] == "Account connection saved."

    other = next(p for p in APPS if p != platform)
    foreign_state = query_of(studio.start(other))["state"]
    misuses = {
        "reused": callback,
        "foreign": callback.split("?")[0] + f"?state={foreign_state}&code=abc",
        "unknown": callback.split("?")[0] + "?state=from-an-earlier-worker&code=abc",
    }
    for misuse, address in misuses.items():
        reply = studio.http.get(address, allow_redirects=False, timeout=60)
        assert (reply.status_code, reply.headers["Location"]) == (302, "/?error=" + quote(STATE_INVALID, safe="")), (
            misuse
        )
        assert studio.status(platform)["connected"] is True, misuse
        assert studio.status(platform)["account"] == ACCOUNTS[platform], misuse

    assert studio.send("DELETE", f"/api/accounts/{platform}").json() == {"disconnected": platform}
    assert studio.status(platform)["connected"] is False


def test_platform_texts_travel_as_text(studio: Studio, platforms: PlatformFake) -> None:
    platforms.consent["youtube"] = '<img src=x onerror="alert(1)"> & denied'
    _callback, target = studio.browse(studio.start("youtube"))
    assert target == "/?error=%3Cimg%20src%3Dx%20onerror%3D%22alert%281%29%22%3E%20%26%20denied"
    attempt = studio.status("youtube")["last_connection_attempt"]
    assert (attempt["ok"], attempt["message"]) == (False, platforms.consent["youtube"])


def test_youtube_access_levels_and_tiktok_creator(studio: Studio, platforms: PlatformFake) -> None:
    scopes = {
        access: query_of(studio.start("youtube", f"?access={access}"))["scope"].split()
        for access in ("basic", "analytics", "editing")
    }
    google = "https://www.googleapis.com/auth/"
    assert scopes["basic"] == [google + "youtube.upload", google + "youtube.readonly"]
    assert scopes["analytics"][2:] == [google + "yt-analytics.readonly"]
    assert scopes["editing"][2:] == [google + "youtube.force-ssl"]
    refused = studio.send("POST", "/api/oauth/youtube/start?access=everything")
    assert refused.json() == {"detail": "Choose basic, analytics, or published-video editing access."}

    assert studio.get("/api/tiktok/creator").json() == {"detail": "Connect your TikTok account first."}
    studio.browse(studio.start("tiktok"))
    platforms.tiktok_creator["duet_disabled"] = True
    assert studio.get("/api/tiktok/creator").json() == {
        "username": "fakecreator",
        "privacy_levels": ["PUBLIC_TO_EVERYONE", "SELF_ONLY"],
        "max_duration": 600,
        "interactions": {"comment": {"disabled": False}, "duet": {"disabled": True}, "stitch": {"disabled": False}},
    }


def test_settings_change_ends_the_connection_and_views_hide_secrets(studio: Studio) -> None:
    studio.browse(studio.start("tiktok"))
    view = studio.get("/api/connections/tiktok").json()
    assert view == {
        "provider": "tiktok",
        "configured": True,
        "saved_fields": ["client_id", "client_secret"],
        "developer_url": "https://developers.tiktok.com/apps/",
        "callback": f"{WORKER}/api/oauth/tiktok/callback",
    }
    studio.send("PUT", "/api/connections/tiktok", json={"client_id": "", "client_secret": ""})
    assert studio.status("tiktok")["connected"] is True, "blank fields keep the saved values"
    studio.send("PUT", "/api/connections/tiktok", json={"client_secret": "tt-app-secret-rotated"})
    SECRETS.add("tt-app-secret-rotated")
    assert studio.status("tiktok")["connected"] is False
    assert studio.send("PUT", "/api/connections/instagram/storage", json=STORAGE).json() == {
        "configured": True,
        "saved_fields": ["account_id", "access_key_id", "secret_access_key", "bucket"],
    }
    assert studio.get("/api/connections/instagram").json()["storage"]["configured"] is True


def test_instagram_posting_test(studio: Studio) -> None:
    not_connected = studio.send("POST", "/api/connections/instagram/test").json()
    assert (not_connected["ready"], not_connected["message"]) == (
        False,
        "Connect your Instagram professional account before publishing.",
    )
    studio.browse(studio.start("instagram"))
    studio.send("PUT", "/api/connections/instagram/storage", json=STORAGE)
    result = studio.send("POST", "/api/connections/instagram/test").json()
    assert (result["ready"], result["verified"], result["account"]) == (True, True, "fake.creator")
    assert result["storage_test"] == {
        "ready": True,
        "message": "Temporary storage upload and signed video URL verified. No social post was created.",
    }


REFUSALS = [
    ("POST", "/api/oauth/myspace/start", None, 404, "Unknown platform"),
    ("GET", "/api/oauth/myspace/callback?state=s&code=c", None, 404, "Unsupported provider"),
    ("GET", "/api/connections/myspace", None, 404, "Unknown platform"),
    ("DELETE", "/api/accounts/myspace", None, 404, "Unsupported provider"),
    ("PUT", "/api/connections/youtube", b"x" * 32769, 413, "Connection settings are too large."),
    ("PUT", "/api/connections/youtube", b"[1, 2]", 400, "Invalid connection settings."),
    ("PUT", "/api/connections/youtube", b"{not json", 400, "Invalid connection settings."),
    (
        "PUT",
        "/api/connections/youtube",
        b'{"client_id": "AIza-key"}',
        400,
        "Use a Google OAuth client ID, not an API key.",
    ),
    ("PUT", "/api/connections/instagram/storage", b"x" * 4097, 413, "Storage settings are too large."),
    ("POST", "/api/accounts/facebook/page", b"{}", 400, "Choose a Page returned by your Facebook sign-in."),
]


def test_refusals(studio: Studio) -> None:
    for method, path, body, status, detail in REFUSALS:
        reply = studio.send(method, path, data=body)
        assert (reply.status_code, reply.json()) == (status, {"detail": detail}), path
