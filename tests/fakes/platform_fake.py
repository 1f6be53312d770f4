"""The publishing platforms on loopback: Google sign-in and YouTube, Instagram,
Facebook, TikTok and Cloudflare R2, each under its real host name.

One fake listens on port 443 of every loopback address that ``platform-hosts``
gives (127.0.0.2 and up) with one TLS certificate for all the names, issued
by the test authority of ``fake_ca.py``. Inside a network namespace whose
``/etc/hosts`` is that file (``KELO_NETNS_HOSTS=tests/fakes/platform-hosts
scripts/netns ...``) the real host names reach it, so clients run with their
production addresses and their https and host rules stand as written.

Requests are routed by host and path: route patterns and the log's paths are
written ``host/path`` (``fake.requests("www.googleapis.com/youtube/v3/videos")``).
Behaviour in brief:

- apps: ``register_app(platform, client_id, client_secret)``; sign-in pages
  approve at once and redirect to the app's callback with a code (or with
  ``consent[platform]`` as the error); token endpoints check the app, the
  code, the callback and the PKCE verifier, and issue tokens (kept in
  ``issued``, every secret the fake handed out);
- accounts: ``youtube_channels``, ``instagram_user``, ``facebook_pages``,
  ``tiktok_open_id`` and ``tiktok_creator``;
- measurements: the channel's uploads playlist (``youtube_uploads``, newest
  first; every finished upload joins it), ``videos`` reads and snippet updates
  guarded by each video's ``etag``, YouTube Analytics reports
  (``youtube_analytics``: the rows to answer), Instagram media listings of
  ``instagram_media``;
- publishing: YouTube resumable sessions (``youtube_take`` queues how many
  bytes the next chunk PUTs keep, for partial 308 answers, and
  ``youtube_ranges_left_out`` how many 308 answers come without a Range), Instagram
  containers (``instagram_containers``) and media, Facebook Reels sessions
  (``facebook_videos``), TikTok uploads (``tiktok_uploads``, chunk ranges in
  order) and statuses (``tiktok_status``), R2 objects (``s3``);
- failures: ``script(method, pattern, Reply(...))`` as for every fake, and
  ``cut(method, pattern, after)``, which reads that many body bytes of the
  next matching request and drops the connection.

The platforms' own rules hold always: YouTube refuses titles with ``<``/``>``,
over 100 characters, descriptions over 5,000 bytes and a ``publishAt``
without ``private``; TikTok refuses a privacy its creator info did not offer,
branded content as ``SELF_ONLY`` and captions over 2,200 UTF-16 units;
Facebook refuses Reels outside 3-90 s (read from the MP4's header) and more
than ``DAILY_REELS`` finished Reels per Page in 24 hours
(``facebook_published``, by Page); an Instagram container fails with the
subcode queued in ``instagram_failures``.

Modes (``modes``, a set; ``set_mode(name, on)`` in the same process,
``POST /_fake/state {"modes": {"name": true}}`` from another) switch on the
rules a new creator's own developer app meets:

- ``tiktok_unaudited``: creator info offers only ``SELF_ONLY``, and a post
  other than ``SELF_ONLY`` on a private account (``tiktok_private_account``)
  is refused with ``unaudited_client_can_only_post_to_private_accounts``;
- ``youtube_unverified``: every upload is stored ``private`` whatever was
  asked, and loses its ``publishAt``;
- ``refresh_expired``: every refresh is refused as the platform refuses an
  expired or revoked grant (Google and TikTok ``invalid_grant``, Instagram
  code 190);
- ``facebook_token_invalid``: every call with a Page token answers code 190;
- ``youtube_watched``: every ``videos`` read that includes ``statistics``
  counts a view, so an entity tag of such a read changes each time (a read
  of ``snippet`` alone keeps its tag).

Alone: ``python tests/fakes/platform_fake.py`` (as root, or inside the
namespace) serves until interrupted and prints the CA file to trust.
"""

from __future__ import annotations

import base64
import hashlib
import json
import re
import secrets
import socket
import threading
import time
from collections import deque
from dataclasses import dataclass, field
from http.server import ThreadingHTTPServer
from pathlib import Path
from typing import Any
from urllib.parse import parse_qs, urlencode, urlsplit

import fake_ca
from fake_server import FakeServer, RecordedRequest, Reply, _compile, _RequestHandler
from s3_fake import S3Store

__all__ = ["PlatformFake", "Reply", "HOSTS_FILE", "R2_ACCOUNT", "MODES", "hosts_resolve", "mp4_seconds"]

HOSTS_FILE = Path(__file__).resolve().with_name("platform-hosts")
R2_ACCOUNT = "0123456789abcdef0123456789abcdef"
R2_HOST = f"{R2_ACCOUNT}.r2.cloudflarestorage.com"
GOOGLE_SCOPES = "https://www.googleapis.com/auth/youtube.upload https://www.googleapis.com/auth/youtube.readonly"
MODES = frozenset(
    {"tiktok_unaudited", "youtube_unverified", "refresh_expired", "facebook_token_invalid", "youtube_watched"}
)
DAILY_REELS = 30
REEL_SECONDS = (3.0, 90.0)
TIKTOK_CAPTION_UNITS = 2200
DAY_SECONDS = 86400.0


def mp4_seconds(data: bytes) -> float | None:
    """The duration an MP4's movie header declares, or None without one."""
    at = data.find(b"mvhd")
    if at < 0 or len(data) < at + 32:
        return None
    version = data[at + 4]
    if version == 1:
        if len(data) < at + 40:
            return None
        scale = int.from_bytes(data[at + 24 : at + 28], "big")
        length = int.from_bytes(data[at + 28 : at + 36], "big")
    else:
        scale = int.from_bytes(data[at + 16 : at + 20], "big")
        length = int.from_bytes(data[at + 20 : at + 24], "big")
    return length / scale if scale else None


def read_hosts(path: Path = HOSTS_FILE) -> dict[str, str]:
    """Host name -> IPv4 address of every 127.0.0.2-and-up line."""
    names: dict[str, str] = {}
    for line in path.read_text().splitlines():
        fields = line.split("#", 1)[0].split()
        if len(fields) >= 2 and fields[0].startswith("127.") and fields[0] != "127.0.0.1":
            for name in fields[1:]:
                names[name] = fields[0]
    return names


def hosts_resolve(path: Path = HOSTS_FILE) -> bool:
    """Whether this process resolves the platform names to the fake's addresses."""
    try:
        return all(socket.gethostbyname(name) == ip for name, ip in read_hosts(path).items())
    except OSError:
        return False


def _form(req: RecordedRequest) -> dict[str, str]:
    values = parse_qs(req.body.decode("utf-8", "replace"), keep_blank_values=True)
    return {k: v[-1] for k, v in values.items()}


def _query(req: RecordedRequest) -> dict[str, str]:
    return {k: v[-1] for k, v in req.query_values().items()}


def _bearer(req: RecordedRequest) -> str:
    value = req.header("Authorization") or ""
    return value.split(" ", 1)[1] if " " in value else ""


def _youtube_error(status: int, reason: str, message: str) -> Reply:
    errors = [{"domain": "youtube.video", "reason": reason, "message": message}]
    return Reply(status=status, body={"error": {"code": status, "message": message, "errors": errors}})


def _graph_error(status: int, message: str, code: int, subcode: int | None = None) -> Reply:
    error: dict[str, Any] = {"message": message, "type": "OAuthException", "code": code}
    if subcode is not None:
        error["error_subcode"] = subcode
    return Reply(status=status, body={"error": error})


@dataclass
class App:
    client_id: str
    client_secret: str


@dataclass
class YouTubeSession:
    size: int
    resource: dict[str, Any]
    data: bytearray = field(default_factory=bytearray)
    ranges: list[str] = field(default_factory=list)


class _PlatformHandler(_RequestHandler):
    def _handle(self) -> None:
        fake = self.server_fake
        assert isinstance(fake, PlatformFake)
        parts = urlsplit(self.path)
        path = fake.qualified(self.headers.get("Host") or "", parts.path)
        cut = fake.take_cut(self.command, path)
        if cut is None:
            super()._handle()
            return
        self.close_connection = True
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(min(cut, length)) if length else b""
        fake.log(RecordedRequest(self.command, path, parts.query, list(self.headers.items()), body))
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _handle


class PlatformFake(FakeServer):
    name = "platforms"

    def __init__(self, hosts_file: Path = HOSTS_FILE, port: int = 443) -> None:
        super().__init__("127.0.0.2", port)
        self.addresses = read_hosts(hosts_file)
        self.authority = fake_ca.authority()
        self.ca_file = self.authority.ca_file
        self._tls = self.authority.server_context(*self.addresses)
        self._servers: list[ThreadingHTTPServer] = []
        self._cuts: dict[tuple[str, str], deque[int]] = {}
        self._state = threading.Lock()
        self.apps: dict[str, App] = {}
        self.consent: dict[str, str] = {}
        self.codes: dict[str, dict[str, Any]] = {}
        self.tokens: dict[str, dict[str, Any]] = {}
        self.issued: list[str] = []
        self.youtube_channels: list[dict[str, Any]] = [
            {
                "id": "UCfakechannel000000000001",
                "snippet": {"title": "Fake Creator Channel"},
                "contentDetails": {"relatedPlaylists": {"uploads": "UUfakechannel000000000001"}},
            }
        ]
        self.instagram_user: dict[str, Any] = {
            "user_id": 17841400000000001,
            "username": "fake.creator",
            "permissions": "instagram_business_basic,instagram_business_content_publish",
        }
        self.facebook_pages: list[dict[str, Any]] = [
            {"id": "1000000000001", "name": "Fake Creator Page", "tasks": ["CREATE_CONTENT", "MODERATE"]},
            {"id": "1000000000002", "name": "Read-only Page", "tasks": ["ANALYZE"]},
        ]
        self.tiktok_open_id = "fake-open-id-0001"
        self.tiktok_creator: dict[str, Any] = {
            "creator_username": "fakecreator",
            "privacy_level_options": ["PUBLIC_TO_EVERYONE", "SELF_ONLY"],
            "max_video_post_duration_sec": 600,
        }
        self.youtube_sessions: dict[str, YouTubeSession] = {}
        self.youtube_videos: dict[str, dict[str, Any]] = {}
        self.youtube_take: deque[int] = deque()
        self.youtube_ranges_left_out = 0
        self.youtube_uploads: list[str] = []
        self.youtube_analytics: list[list[Any]] = []
        self.instagram_containers: dict[str, dict[str, Any]] = {}
        self.instagram_media: dict[str, dict[str, Any]] = {}
        self.facebook_videos: dict[str, dict[str, Any]] = {}
        self.tiktok_uploads: dict[str, dict[str, Any]] = {}
        self.tiktok_status: dict[str, str] = {}
        self.modes: set[str] = set()
        self.tiktok_private_account = True
        self.facebook_published: dict[str, list[float]] = {}
        self.instagram_failures: deque[int] = deque()
        self.clock = time.time
        self.s3 = S3Store()
        self.s3.install(self, R2_HOST)
        self._register()

    # -------------------------------------------------------------- modes
    def set_mode(self, name: str, on: bool = True) -> None:
        if name not in MODES:
            raise ValueError(f"unknown mode: {name}")
        with self._state:
            if on:
                self.modes.add(name)
            else:
                self.modes.discard(name)

    def mode(self, name: str) -> bool:
        with self._state:
            return name in self.modes

    def configure(self, state: dict[str, Any]) -> None:
        """``{"modes": {name: bool}, "tiktok_private_account": bool,
        "instagram_failures": [subcode, ...]}``"""
        for name, on in dict(state.get("modes") or {}).items():
            self.set_mode(str(name), bool(on))
        if "tiktok_private_account" in state:
            self.tiktok_private_account = bool(state["tiktok_private_account"])
        for subcode in state.get("instagram_failures") or []:
            self.instagram_failures.append(int(subcode))

    # ------------------------------------------------------------ serving
    def qualified(self, host_header: str, path: str) -> str:
        return host_header.split(":", 1)[0].lower() + path

    def _dispatch(self, req: RecordedRequest) -> Reply:
        req.path = self.qualified(req.header("Host") or "", req.path)
        return super()._dispatch(req)

    def log(self, req: RecordedRequest) -> None:
        with self._lock:
            self._log.append(req)

    def cut(self, method: str, pattern: str, after: int) -> None:
        """The next matching request: read `after` body bytes, then drop the connection."""
        with self._lock:
            self._cuts.setdefault((method.upper(), pattern), deque()).append(after)

    def take_cut(self, method: str, path: str) -> int | None:
        with self._lock:
            for (cut_method, pattern), queue in self._cuts.items():
                if cut_method == method and queue and _compile(pattern).match(path):
                    return queue.popleft()
        return None

    def start(self) -> PlatformFake:
        fake = self

        class Handler(_PlatformHandler):
            server_fake = fake

        for address in sorted(set(self.addresses.values())):
            httpd = ThreadingHTTPServer((address, self.port), Handler)
            httpd.daemon_threads = True
            httpd.socket = self._tls.wrap_socket(httpd.socket, server_side=True)
            # A short poll keeps stopping the many listeners quick.
            threading.Thread(
                target=httpd.serve_forever, kwargs={"poll_interval": 0.05}, name=f"platforms-{address}", daemon=True
            ).start()
            self._servers.append(httpd)
        return self

    def stop(self) -> None:
        self._stopping.set()
        for httpd in self._servers:
            httpd.shutdown()
            httpd.server_close()
        self._servers.clear()

    def serve_forever(self) -> None:
        if not self._servers:
            self.start()
        try:
            threading.Event().wait()
        except KeyboardInterrupt:
            pass
        finally:
            self.stop()

    # ------------------------------------------------------ tokens, apps
    def register_app(self, platform: str, client_id: str, client_secret: str) -> None:
        self.apps[platform] = App(client_id, client_secret)

    def _secret(self, prefix: str) -> str:
        value = f"{prefix}-{secrets.token_urlsafe(18)}"
        with self._state:
            self.issued.append(value)
        return value

    def issue_token(self, platform: str, kind: str = "access", **facts: Any) -> str:
        token = self._secret(f"{platform}-{kind}")
        with self._state:
            self.tokens[token] = {"platform": platform, "kind": kind, **facts}
        return token

    def token_facts(self, token: str, platform: str, kind: str = "access") -> dict[str, Any] | None:
        with self._state:
            facts = self.tokens.get(token)
        if facts is None or facts["platform"] != platform or facts["kind"] != kind:
            return None
        return facts

    def _app_ok(self, platform: str, client_id: str, client_secret: str | None = None) -> bool:
        app = self.apps.get(platform)
        return app is not None and app.client_id == client_id and (client_secret in (None, app.client_secret))

    def _take_code(self, platform: str, code: str, redirect_uri: str) -> dict[str, Any] | None:
        with self._state:
            grant = self.codes.pop(code, None)
        if grant is None or grant["platform"] != platform or grant["redirect_uri"] != redirect_uri:
            return None
        return grant

    @staticmethod
    def _verifier_ok(grant: dict[str, Any], verifier: str) -> bool:
        digest = hashlib.sha256(verifier.encode()).digest()
        expected = digest.hex() if grant["hex_challenge"] else base64.urlsafe_b64encode(digest).decode().rstrip("=")
        return bool(verifier) and grant["challenge"] == expected

    def _authorize(self, platform: str, req: RecordedRequest, client_key: str = "client_id") -> Reply:
        query = _query(req)
        redirect_uri = query.get("redirect_uri", "")
        if not self._app_ok(platform, query.get(client_key, "")) or not redirect_uri or "state" not in query:
            return Reply(status=400, body="invalid authorisation request", headers={"Content-Type": "text/plain"})
        answer = {"state": query["state"]}
        if platform in self.consent:
            answer["error"] = self.consent[platform]
        else:
            code = self._secret(f"{platform}-code")
            with self._state:
                self.codes[code] = {
                    "platform": platform,
                    "redirect_uri": redirect_uri,
                    "challenge": query.get("code_challenge", ""),
                    "hex_challenge": platform == "tiktok",
                    "scope": query.get("scope", ""),
                }
            answer["code"] = code
        return Reply(status=302, body=b"", headers={"Location": f"{redirect_uri}?{urlencode(answer)}"})

    # ------------------------------------------------------------ routes
    def _register(self) -> None:
        routes = [
            ("GET", "accounts.google.com/o/oauth2/v2/auth", lambda r, p: self._authorize("youtube", r)),
            ("POST", "oauth2.googleapis.com/token", self._google_token),
            ("GET", "www.googleapis.com/youtube/v3/channels", self._youtube_channels),
            ("GET", "www.googleapis.com/youtube/v3/videos", self._youtube_videos),
            ("POST", "www.googleapis.com/upload/youtube/v3/videos", self._youtube_start),
            ("PUT", "www.googleapis.com/upload/youtube/v3/videos", self._youtube_chunk),
            ("PUT", "www.googleapis.com/youtube/v3/videos", self._youtube_update),
            ("GET", "www.googleapis.com/youtube/v3/playlistItems", self._youtube_playlist),
            ("GET", "youtubeanalytics.googleapis.com/v2/reports", self._youtube_reports),
            ("GET", "www.instagram.com/oauth/authorize", lambda r, p: self._authorize("instagram", r)),
            ("POST", "api.instagram.com/oauth/access_token", self._instagram_code),
            ("GET", "graph.instagram.com/access_token", self._instagram_long_lived),
            ("GET", "graph.instagram.com/refresh_access_token", self._instagram_refresh),
            ("POST", "graph.instagram.com/{version}/{user_id}/media", self._instagram_container),
            ("POST", "graph.instagram.com/{version}/{user_id}/media_publish", self._instagram_publish),
            ("GET", "graph.instagram.com/{version}/{user_id}/media", self._instagram_media_list),
            ("GET", "graph.instagram.com/{version}/{object_id}", self._instagram_object),
            ("GET", "www.facebook.com/{version}/dialog/oauth", lambda r, p: self._authorize("facebook", r)),
            ("GET", "graph.facebook.com/{version}/oauth/access_token", self._facebook_token),
            ("GET", "graph.facebook.com/{version}/me/accounts", self._facebook_pages),
            ("POST", "graph.facebook.com/{version}/{page_id}/video_reels", self._facebook_reels),
            ("POST", "rupload.facebook.com/video-upload/{version}/{video_id}", self._facebook_upload),
            ("GET", "graph.facebook.com/{version}/{video_id}", self._facebook_video),
            ("GET", "www.tiktok.com/v2/auth/authorize/", lambda r, p: self._authorize("tiktok", r, "client_key")),
            ("POST", "open.tiktokapis.com/v2/oauth/token/", self._tiktok_token),
            ("POST", "open.tiktokapis.com/v2/post/publish/creator_info/query/", self._tiktok_creator),
            ("POST", "open.tiktokapis.com/v2/post/publish/video/init/", self._tiktok_init),
            ("PUT", "open-upload.tiktokapis.com/video/", self._tiktok_chunk),
            ("POST", "open.tiktokapis.com/v2/post/publish/status/fetch/", self._tiktok_fetch),
        ]
        for method, pattern, handler in routes:
            self.add_route(method, pattern, handler)

    # ----------------------------------------------------------- Google
    def _google_token(self, req: RecordedRequest, _p: dict[str, str]) -> Reply:
        form = _form(req)
        if not self._app_ok("youtube", form.get("client_id", ""), form.get("client_secret", "")):
            return Reply(status=401, body={"error": "invalid_client", "error_description": "Unauthorized"})
        if form.get("grant_type") == "refresh_token":
            facts = self.token_facts(form.get("refresh_token", ""), "youtube", "refresh")
            if facts is not None and self.mode("refresh_expired"):
                body = {"error": "invalid_grant", "error_description": "Token has been expired or revoked."}
                return Reply(status=400, body=body)
            if facts is None:
                return Reply(status=400, body={"error": "invalid_grant", "error_description": "Bad Request"})
            token = self.issue_token("youtube", channel=facts["channel"])
            renewed = {"access_token": token, "expires_in": 3599, "scope": GOOGLE_SCOPES, "token_type": "Bearer"}
            return Reply(body=renewed)
        grant = self._take_code("youtube", form.get("code", ""), form.get("redirect_uri", ""))
        if grant is None or not self._verifier_ok(grant, form.get("code_verifier", "")):
            return Reply(status=400, body={"error": "invalid_grant", "error_description": "Bad Request"})
        channel = self.youtube_channels[0]["id"] if self.youtube_channels else ""
        return Reply(
            body={
                "access_token": self.issue_token("youtube", channel=channel),
                "refresh_token": self.issue_token("youtube", "refresh", channel=channel),
                "expires_in": 3599,
                "scope": grant["scope"],
                "token_type": "Bearer",
            }
        )

    def _youtube_auth(self, req: RecordedRequest) -> dict[str, Any] | None:
        return self.token_facts(_bearer(req), "youtube")

    def _youtube_channels(self, req: RecordedRequest, _p: dict[str, str]) -> Reply:
        if self._youtube_auth(req) is None:
            return Reply(status=401, body={"error": {"code": 401, "message": "Invalid Credentials"}})
        return Reply(body={"kind": "youtube#channelListResponse", "items": self.youtube_channels})

    def _youtube_videos(self, req: RecordedRequest, _p: dict[str, str]) -> Reply:
        if self._youtube_auth(req) is None:
            return Reply(status=401, body={"error": {"code": 401, "message": "Invalid Credentials"}})
        query = _query(req)
        parts = {p for p in query.get("part", "").split(",") if p}
        items = []
        for video_id in query.get("id", "").split(","):
            video = self.youtube_videos.get(video_id)
            if video is None:
                continue
            if "statistics" in parts and self.mode("youtube_watched") and "statistics" in video:
                stats = video["statistics"]
                stats["viewCount"] = str(int(stats.get("viewCount") or 0) + 1)
            items.append({**video, "etag": self._youtube_etag(video, parts)} if "etag" in video else video)
        return Reply(body={"items": items})

    @staticmethod
    def _youtube_etag(video: dict[str, Any], parts: set[str]) -> str:
        """A read's entity tag: the video's own for its snippet, changed by
        every other part the read returns."""
        others = {p: video.get(p) for p in sorted(parts - {"snippet", "id"}) if p in video}
        if not others:
            return video["etag"]
        digest = hashlib.sha256(json.dumps(others, sort_keys=True).encode()).hexdigest()[:10]
        return f"{video['etag']}-{digest}"

    def _youtube_start(self, req: RecordedRequest, _p: dict[str, str]) -> Reply:
        facts = self._youtube_auth(req)
        if facts is None:
            return Reply(status=401, body={"error": {"code": 401, "message": "Invalid Credentials"}})
        resource = req.json()
        refused = self._youtube_metadata_refused(resource)
        if refused is not None:
            return refused
        upload_id = secrets.token_hex(8)
        resource["snippet"]["channelId"] = facts["channel"]
        self.youtube_sessions[upload_id] = YouTubeSession(int(req.header("X-Upload-Content-Length") or 0), resource)
        location = f"https://www.googleapis.com/upload/youtube/v3/videos?uploadType=resumable&upload_id={upload_id}"
        return Reply(status=200, body=b"", headers={"Location": location})

    @staticmethod
    def _youtube_metadata_refused(resource: dict[str, Any]) -> Reply | None:
        snippet, status = resource.get("snippet") or {}, resource.get("status") or {}
        title, description = str(snippet.get("title") or ""), str(snippet.get("description") or "")
        if not title.strip() or len(title) > 100 or "<" in title or ">" in title:
            return _youtube_error(400, "invalidTitle", "The request metadata specifies an invalid video title.")
        if len(description.encode()) > 5000 or "<" in description or ">" in description:
            return _youtube_error(400, "invalidDescription", "The request metadata specifies an invalid description.")
        if status.get("privacyStatus") not in ("public", "unlisted", "private"):
            return _youtube_error(400, "invalidVideoMetadata", "The request metadata is invalid.")
        if "publishAt" in status and status.get("privacyStatus") != "private":
            return _youtube_error(400, "invalidPublishAt", "The request metadata specifies an invalid publish time.")
        return None

    def _youtube_chunk(self, req: RecordedRequest, _p: dict[str, str]) -> Reply:
        session = self.youtube_sessions.get(_query(req).get("upload_id", ""))
        match = re.fullmatch(r"bytes (\d+)-(\d+)/(\d+)", req.header("Content-Range") or "")
        if session is None or match is None:
            return Reply(status=404, body={"error": {"code": 404, "message": "Upload session not found"}})
        session.ranges.append(match.group(0))
        start = int(match.group(1))
        keep = self.youtube_take.popleft() if self.youtube_take else len(req.body)
        del session.data[start:]
        if start > len(session.data):
            return Reply(status=400, body={"error": {"code": 400, "message": "Gap in upload"}})
        session.data += req.body[:keep]
        if len(session.data) < session.size:
            if self.youtube_ranges_left_out:
                self.youtube_ranges_left_out -= 1
                return Reply(status=308, body=b"")
            return Reply(status=308, body=b"", headers={"Range": f"bytes=0-{len(session.data) - 1}"})
        video_id = secrets.token_urlsafe(8)[:11].replace("-", "a").replace("_", "b")
        stored = {"uploadStatus": "uploaded", "privacyStatus": session.resource["status"]["privacyStatus"]}
        if "publishAt" in session.resource["status"]:
            stored["publishAt"] = session.resource["status"]["publishAt"]
        if self.mode("youtube_unverified"):
            # An unaudited project's uploads are locked to private.
            stored = {"uploadStatus": "uploaded", "privacyStatus": "private"}
        video = {
            "kind": "youtube#video",
            "etag": secrets.token_urlsafe(12),
            "id": video_id,
            "snippet": session.resource["snippet"],
            "status": stored,
            "processingDetails": {"processingStatus": "processing"},
            "statistics": {"viewCount": "0", "likeCount": "0", "commentCount": "0"},
            "contentDetails": {"duration": "PT30S"},
        }
        self.youtube_videos[video_id] = video
        self.youtube_uploads.insert(0, video_id)
        return Reply(status=200, body=video)

    def _youtube_playlist(self, req: RecordedRequest, _p: dict[str, str]) -> Reply:
        facts = self._youtube_auth(req)
        if facts is None:
            return Reply(status=401, body={"error": {"code": 401, "message": "Invalid Credentials"}})
        query = _query(req)
        channel = next((c for c in self.youtube_channels if c["id"] == facts["channel"]), None)
        uploads = (channel or {}).get("contentDetails", {}).get("relatedPlaylists", {}).get("uploads")
        if query.get("playlistId") != uploads:
            return Reply(status=404, body={"error": {"code": 404, "message": "Playlist not found"}})
        listed = self.youtube_uploads[: int(query.get("maxResults", "5"))]
        return Reply(body={"items": [{"contentDetails": {"videoId": video_id}} for video_id in listed]})

    def _youtube_update(self, req: RecordedRequest, _p: dict[str, str]) -> Reply:
        facts = self._youtube_auth(req)
        if facts is None:
            return Reply(status=401, body={"error": {"code": 401, "message": "Invalid Credentials"}})
        resource = req.json()
        video = self.youtube_videos.get(resource.get("id", ""))
        if video is None or video["snippet"].get("channelId") != facts["channel"]:
            return Reply(status=404, body={"error": {"code": 404, "message": "Video not found"}})
        if _query(req).get("part") != "snippet":
            return Reply(status=400, body={"error": {"code": 400, "message": "Unexpected part"}})
        if req.header("If-Match") != video["etag"]:
            return Reply(status=412, body={"error": {"code": 412, "message": "Precondition Failed"}})
        video["snippet"] = {**resource["snippet"], "channelId": facts["channel"]}
        video["etag"] = secrets.token_urlsafe(12)
        return Reply(body=video)

    def _youtube_reports(self, req: RecordedRequest, _p: dict[str, str]) -> Reply:
        if self._youtube_auth(req) is None:
            return Reply(status=401, body={"error": {"code": 401, "message": "Invalid Credentials"}})
        names = ["video", *_query(req).get("metrics", "").split(",")]
        headers = [{"name": name, "columnType": "METRIC" if i else "DIMENSION"} for i, name in enumerate(names)]
        return Reply(
            body={"kind": "youtubeAnalytics#resultTable", "columnHeaders": headers, "rows": self.youtube_analytics}
        )

    # --------------------------------------------------------- Instagram
    def _instagram_code(self, req: RecordedRequest, _p: dict[str, str]) -> Reply:
        form = _form(req)
        app = self.apps.get("instagram")
        if app is None or form.get("client_secret") != app.client_secret:
            return Reply(
                status=400,
                body={"error_type": "OAuthException", "code": 400, "error_message": "Error validating client secret"},
            )
        grant = self._take_code("instagram", form.get("code", ""), form.get("redirect_uri", ""))
        if grant is None:
            return Reply(
                status=400,
                body={"error_type": "OAuthException", "code": 400, "error_message": "Matching code was not found"},
            )
        user = self.instagram_user
        short = self.issue_token("instagram", "short", user=str(user["user_id"]))
        item = {"access_token": short, "user_id": user["user_id"], "permissions": user["permissions"]}
        return Reply(body={"data": [item]})

    def _instagram_long_lived(self, req: RecordedRequest, _p: dict[str, str]) -> Reply:
        query = _query(req)
        app = self.apps.get("instagram")
        facts = self.token_facts(query.get("access_token", ""), "instagram", "short")
        if app is None or query.get("client_secret") != app.client_secret or facts is None:
            return _graph_error(400, "Invalid OAuth access token", 190)
        token = self.issue_token("instagram", user=facts["user"])
        return Reply(body={"access_token": token, "token_type": "bearer", "expires_in": 5184000})

    def _instagram_refresh(self, req: RecordedRequest, _p: dict[str, str]) -> Reply:
        facts = self.token_facts(_query(req).get("access_token", ""), "instagram")
        if facts is None or self.mode("refresh_expired"):
            return _graph_error(400, "Invalid OAuth access token", 190)
        token = self.issue_token("instagram", user=facts["user"])
        return Reply(body={"access_token": token, "token_type": "bearer", "expires_in": 5184000})

    def _instagram_user(self, req: RecordedRequest, params: dict[str, str]) -> str | None:
        values = _form(req) if req.method == "POST" else _query(req)
        facts = self.token_facts(values.get("access_token", ""), "instagram")
        return facts["user"] if facts else None

    def _instagram_container(self, req: RecordedRequest, params: dict[str, str]) -> Reply:
        user = self._instagram_user(req, params)
        if user is None or user != params["user_id"]:
            return _graph_error(400, "Invalid OAuth access token", 190)
        form = _form(req)
        video = urlsplit(form.get("video_url", ""))
        key = tuple(video.path.lstrip("/").split("/", 1))
        ready = video.hostname == R2_HOST and len(key) == 2 and key in self.s3.objects
        container = str(17900000000000000 + len(self.instagram_containers) + 1)
        failure = self.instagram_failures.popleft() if self.instagram_failures else None
        if not ready:
            failure = 2207052
        self.instagram_containers[container] = {
            "user": user,
            "form": form,
            "status_code": "FINISHED" if failure is None else "ERROR",
            "status": "Finished: Media processed" if failure is None else f"Error: {failure}",
        }
        return Reply(body={"id": container})

    def _instagram_publish(self, req: RecordedRequest, params: dict[str, str]) -> Reply:
        user = self._instagram_user(req, params)
        container = self.instagram_containers.get(_form(req).get("creation_id", ""))
        if user is None or user != params["user_id"] or container is None or container["user"] != user:
            return _graph_error(400, "Invalid parameter", 100)
        media_id = str(18000000000000000 + len(self.instagram_media) + 1)
        self.instagram_media[media_id] = {
            "id": media_id,
            "caption": container["form"].get("caption", ""),
            "media_type": "VIDEO",
            "permalink": f"https://www.instagram.com/reel/{media_id}/",
            "timestamp": "2026-10-31T10:00:00+0000",
            "like_count": 0,
            "comments_count": 0,
        }
        container["status_code"] = "PUBLISHED"
        return Reply(body={"id": media_id})

    def _instagram_object(self, req: RecordedRequest, params: dict[str, str]) -> Reply:
        user = self._instagram_user(req, params)
        if user is None:
            return _graph_error(400, "Invalid OAuth access token", 190)
        object_id = params["object_id"]
        if object_id == user:
            return Reply(body={"id": user, "username": self.instagram_user["username"]})
        if object_id in self.instagram_containers:
            container = self.instagram_containers[object_id]
            return Reply(body={"id": object_id, "status_code": container["status_code"], "status": container["status"]})
        if object_id in self.instagram_media:
            return Reply(body=self._fields(self.instagram_media[object_id], _query(req)))
        return _graph_error(400, "Unsupported get request", 100, 33)

    @staticmethod
    def _fields(item: dict[str, Any], query: dict[str, str]) -> dict[str, Any]:
        wanted = query.get("fields", "").split(",")
        return {k: v for k, v in item.items() if k == "id" or k in wanted}

    def _instagram_media_list(self, req: RecordedRequest, params: dict[str, str]) -> Reply:
        user = self._instagram_user(req, params)
        if user is None or user != params["user_id"]:
            return _graph_error(400, "Invalid OAuth access token", 190)
        query = _query(req)
        items = list(reversed(self.instagram_media.values()))[: int(query.get("limit", "25"))]
        return Reply(body={"data": [self._fields(item, query) for item in items]})

    # ---------------------------------------------------------- Facebook
    def _facebook_token(self, req: RecordedRequest, _p: dict[str, str]) -> Reply:
        query = _query(req)
        if not self._app_ok("facebook", query.get("client_id", ""), query.get("client_secret", "")):
            return _graph_error(400, "Error validating client secret.", 1)
        if query.get("grant_type") == "fb_exchange_token":
            if self.token_facts(query.get("fb_exchange_token", ""), "facebook", "short") is None:
                return _graph_error(400, "Invalid OAuth access token", 190)
            long_lived = self.issue_token("facebook", "user")
            return Reply(body={"access_token": long_lived, "token_type": "bearer", "expires_in": 5183944})
        if self._take_code("facebook", query.get("code", ""), query.get("redirect_uri", "")) is None:
            return _graph_error(400, "This authorization code has been used.", 100, 36009)
        return Reply(body={"access_token": self.issue_token("facebook", "short"), "token_type": "bearer"})

    def _facebook_pages(self, req: RecordedRequest, _p: dict[str, str]) -> Reply:
        query = _query(req)
        if self.token_facts(query.get("access_token", ""), "facebook", "user") is None:
            return _graph_error(400, "Invalid OAuth access token", 190)
        start = int(query.get("after", "0") or 0)
        page = self.facebook_pages[start : start + 1]  # one Page per answer, so paging is exercised
        data = []
        for item in page:
            if "access_token" not in item:
                item["access_token"] = self.issue_token("facebook", "page", page=item["id"])
            data.append(dict(item))
        answer: dict[str, Any] = {"data": data}
        if start + 1 < len(self.facebook_pages):
            answer["paging"] = {"cursors": {"after": str(start + 1)}, "next": "https://graph.facebook.com/next"}
        return Reply(body=answer)

    def _facebook_page_token(self, values: dict[str, str], page_id: str) -> bool:
        facts = self.token_facts(values.get("access_token", ""), "facebook", "page")
        return facts is not None and facts["page"] == page_id and not self.mode("facebook_token_invalid")

    def _facebook_reels(self, req: RecordedRequest, params: dict[str, str]) -> Reply:
        form = _form(req)
        if not self._facebook_page_token(form, params["page_id"]):
            return _graph_error(400, "Invalid OAuth access token", 190)
        if form.get("upload_phase") == "start":
            video_id = str(120000000000000 + len(self.facebook_videos) + 1)
            self.facebook_videos[video_id] = {"page": params["page_id"], "data": b"", "finished": {}}
            upload_url = f"https://rupload.facebook.com/video-upload/{params['version']}/{video_id}"
            return Reply(body={"video_id": video_id, "upload_url": upload_url})
        video = self.facebook_videos.get(form.get("video_id", ""))
        if form.get("upload_phase") != "finish" or video is None or not video["data"]:
            return _graph_error(400, "Invalid parameter", 100)
        seconds = mp4_seconds(video["data"])
        if seconds is not None and not REEL_SECONDS[0] <= seconds <= REEL_SECONDS[1]:
            return _graph_error(400, "The video must be between 3 and 90 seconds long.", 100, 1363128)
        now = self.clock()
        recent = [t for t in self.facebook_published.get(params["page_id"], []) if now - t < DAY_SECONDS]
        if len(recent) >= DAILY_REELS:
            return _graph_error(400, "The Page has reached its limit of Reels published through the API.", 4)
        self.facebook_published[params["page_id"]] = [*recent, now]
        video["finished"] = form
        video["status"] = {"video_status": "processing"}
        video["published"] = False
        return Reply(body={"success": True})

    def _facebook_upload(self, req: RecordedRequest, params: dict[str, str]) -> Reply:
        video = self.facebook_videos.get(params["video_id"])
        token = (req.header("Authorization") or "").removeprefix("OAuth ")
        if video is None or not self._facebook_page_token({"access_token": token}, video["page"]):
            error = {"type": "OAuthException", "message": "Invalid token", "code": 190}
            return Reply(status=400, body={"debug_info": error, "error": error})
        if req.header("offset") != "0" or req.header("file_size") != str(len(req.body)):
            return Reply(status=400, body={"debug_info": {"message": "offset and file_size do not match"}})
        video["data"] = req.body
        return Reply(body={"success": True})

    def _facebook_video(self, req: RecordedRequest, params: dict[str, str]) -> Reply:
        video = self.facebook_videos.get(params["video_id"])
        if video is None or not self._facebook_page_token(_query(req), video["page"]):
            return _graph_error(400, "Unsupported get request", 100, 33)
        return Reply(
            body={"id": params["video_id"], "status": video.get("status", {}), "published": video.get("published")}
        )

    # ------------------------------------------------------------ TikTok
    def _tiktok_token(self, req: RecordedRequest, _p: dict[str, str]) -> Reply:
        form = _form(req)
        if not self._app_ok("tiktok", form.get("client_key", ""), form.get("client_secret", "")):
            return Reply(body={"error": "invalid_client", "error_description": "Client key or secret is incorrect."})
        if form.get("grant_type") == "refresh_token":
            if self.token_facts(form.get("refresh_token", ""), "tiktok", "refresh") is None:
                return Reply(body={"error": "invalid_grant", "error_description": "Refresh token is invalid."})
            if self.mode("refresh_expired"):
                return Reply(body={"error": "invalid_grant", "error_description": "Refresh token is expired."})
        else:
            grant = self._take_code("tiktok", form.get("code", ""), form.get("redirect_uri", ""))
            if grant is None or not self._verifier_ok(grant, form.get("code_verifier", "")):
                return Reply(body={"error": "invalid_grant", "error_description": "Authorization code is invalid."})
        return Reply(
            body={
                "access_token": self.issue_token("tiktok", open_id=self.tiktok_open_id),
                "refresh_token": self.issue_token("tiktok", "refresh", open_id=self.tiktok_open_id),
                "expires_in": 86400,
                "refresh_expires_in": 31536000,
                "open_id": self.tiktok_open_id,
                "scope": "user.info.basic,video.publish",
                "token_type": "Bearer",
            }
        )

    def _tiktok_auth(self, req: RecordedRequest) -> Reply | None:
        if self.token_facts(_bearer(req), "tiktok") is None:
            error = {"code": "access_token_invalid", "message": "The access token is invalid or not found."}
            return Reply(status=401, body={"error": error})
        return None

    @staticmethod
    def _tiktok_ok(data: dict[str, Any]) -> Reply:
        return Reply(body={"data": data, "error": {"code": "ok", "message": "", "log_id": "fake"}})

    def _creator(self) -> dict[str, Any]:
        creator = dict(self.tiktok_creator)
        if self.mode("tiktok_unaudited"):
            creator["privacy_level_options"] = ["SELF_ONLY"]
        return creator

    def _tiktok_creator(self, req: RecordedRequest, _p: dict[str, str]) -> Reply:
        return self._tiktok_auth(req) or self._tiktok_ok(self._creator())

    def _tiktok_post_refused(self, post_info: dict[str, Any]) -> Reply | None:
        privacy = post_info.get("privacy_level")

        def refused(status: int, code: str, message: str) -> Reply:
            return Reply(status=status, body={"error": {"code": code, "message": message, "log_id": "fake"}})

        if self.mode("tiktok_unaudited") and (privacy != "SELF_ONLY" or not self.tiktok_private_account):
            return refused(
                403,
                "unaudited_client_can_only_post_to_private_accounts",
                "Please review our integration guidelines at https://developers.tiktok.com/doc/content-sharing-guidelines/",
            )
        if privacy not in self._creator().get("privacy_level_options", []):
            return refused(400, "privacy_level_option_mismatch", "privacy_level is not one of the creator's options")
        if post_info.get("brand_content_toggle") is True and privacy == "SELF_ONLY":
            return refused(400, "invalid_params", "Branded content cannot be posted with SELF_ONLY privacy.")
        if len(str(post_info.get("title") or "").encode("utf-16-le")) // 2 > TIKTOK_CAPTION_UNITS:
            return refused(400, "invalid_params", "The title is too long.")
        return None

    def _tiktok_init(self, req: RecordedRequest, _p: dict[str, str]) -> Reply:
        refused = self._tiktok_auth(req)
        if refused is not None:
            return refused
        body = req.json()
        post_refused = self._tiktok_post_refused(body.get("post_info") or {})
        if post_refused is not None:
            return post_refused
        upload_id = secrets.token_hex(8)
        publish_id = f"v_pub_file~v2-1.{upload_id}"
        self.tiktok_uploads[upload_id] = {"init": body, "publish_id": publish_id, "chunks": [], "data": bytearray()}
        self.tiktok_status[publish_id] = "PROCESSING_UPLOAD"
        upload_url = f"https://open-upload.tiktokapis.com/video/?upload_id={upload_id}&upload_token=fake"
        return self._tiktok_ok({"publish_id": publish_id, "upload_url": upload_url})

    def _tiktok_chunk(self, req: RecordedRequest, _p: dict[str, str]) -> Reply:
        upload = self.tiktok_uploads.get(_query(req).get("upload_id", ""))
        match = re.fullmatch(r"bytes (\d+)-(\d+)/(\d+)", req.header("Content-Range") or "")
        if upload is None or match is None or int(match.group(1)) != len(upload["data"]):
            return Reply(status=400, body={"error": {"code": "invalid_params", "message": "Chunk out of order"}})
        upload["chunks"].append((int(match.group(1)), int(match.group(2)), len(req.body)))
        upload["data"] += req.body
        done = len(upload["data"]) >= int(match.group(3))
        return Reply(status=201 if done else 206, body=b"")

    def _tiktok_fetch(self, req: RecordedRequest, _p: dict[str, str]) -> Reply:
        refused = self._tiktok_auth(req)
        if refused is not None:
            return refused
        publish_id = req.json().get("publish_id", "")
        if publish_id not in self.tiktok_status:
            return Reply(status=400, body={"error": {"code": "invalid_publish_id", "message": "Unknown publish id"}})
        return self._tiktok_ok({"status": self.tiktok_status[publish_id]})


def main() -> None:
    fake = PlatformFake().start()
    print(f"serving the platforms on {len(fake.addresses)} host names (CA file: {fake.ca_file})", flush=True)
    fake.serve_forever()


if __name__ == "__main__":
    main()
