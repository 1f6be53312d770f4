"""The platforms' OAuth exchanges: the authorisation address, the code
exchange that makes a token record, and token renewal.

Every request here goes through the platform transport (35-second timeout,
no redirects, no retries). A refusal or a missing piece raises SignInFailed
with a sentence the user may see; a transport failure raises the
transport's fixed sentence.
"""

from __future__ import annotations

import base64
import hashlib
import re
import secrets
from typing import Any
from urllib.parse import urlencode

from kelo_clips.accounts.connection_settings import allowed_redirect
from kelo_clips.core import endpoints, errors
from kelo_clips.platforms import graph, transport
from kelo_clips.platforms.base import reconnect_sentence
from kelo_clips.platforms.errors import ReconnectNeeded

GOOGLE_SCOPE = "https://www.googleapis.com/auth/"
UPLOAD_SCOPE = GOOGLE_SCOPE + "youtube.upload"
YOUTUBE_ACCESS = {
    "basic": [],
    "analytics": [GOOGLE_SCOPE + "yt-analytics.readonly"],
    "editing": [GOOGLE_SCOPE + "youtube.force-ssl"],
}
INSTAGRAM_SCOPES = ("instagram_business_basic", "instagram_business_content_publish")
FACEBOOK_SCOPE = "pages_show_list,pages_read_engagement,pages_manage_posts"
TIKTOK_SCOPE = "user.info.basic,video.publish"
PUBLISHING_TASKS = {"CREATE_CONTENT", "MANAGE"}
MAX_PAGE_READS = 10
# Members of a renewal answer that belong in the record; nothing else may overwrite it.
TOKEN_FIELDS = ("access_token", "expires_in", "refresh_token", "refresh_expires_in", "scope", "token_type")

BAD_ACCESS = "Choose basic, analytics, or published-video editing access."
INSTAGRAM_REDIRECT = (
    "Instagram callback must be an approved HTTPS redirect (or explicitly allowed local development redirect)."
)
NO_UPLOAD_SCOPE = "Google did not grant video upload permission. Reconnect and approve uploads."
CHOOSE_CHANNEL = "Choose the Google or Brand account for your YouTube channel, then reconnect."
INSTAGRAM_INCOMPLETE = "Instagram returned an incomplete account authorization. Reconnect the intended account."
INSTAGRAM_INVALID = (
    "Instagram did not return a valid account authorization. Your previous connection has been preserved."
)
INSTAGRAM_NOT_RENEWED = "Instagram did not confirm the renewed connection. Your previous connection has been preserved."
INSTAGRAM_NO_PUBLISH = (
    "Instagram did not grant content publishing permission. Reconnect and approve both profile and content "
    "publishing access."
)
INSTAGRAM_SECRET = (
    "Instagram rejected the app secret. In App settings, use the Instagram App Secret from Meta’s API setup with "
    "Instagram login page."
)
INSTAGRAM_CALLBACK = (
    "Instagram rejected the callback address. Match the callback in KELO and Meta’s Instagram business login "
    "settings exactly."
)
INSTAGRAM_CODE = "Instagram could not use this sign-in code. Start a fresh reconnect from KELO."
NO_PAGES = (
    "No Facebook Pages with publishing access were returned. Check Page access and grant the Page permissions, "
    "then reconnect."
)
NOT_COMPLETED = "Connection was not completed. Check your app settings and granted permissions, then try again."
RENEW_UNREACHABLE = "Could not reach the platform to renew your connection. Check the connection and try again."


class SignInFailed(errors.InvalidRequest):
    """A sign-in step was refused; the text is shown to the user."""


# ------------------------------------------------------------------- PKCE
def new_verifier() -> str:
    return secrets.token_urlsafe(48)


def s256_challenge(verifier: str) -> str:
    return base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).decode().rstrip("=")


def hex_challenge(verifier: str) -> str:
    """TikTok's desktop form of the S256 challenge: the digest in lowercase hex."""
    return hashlib.sha256(verifier.encode()).hexdigest()


def needs_verifier(platform: str) -> bool:
    return platform in ("youtube", "tiktok")


# --------------------------------------------------- the authorisation address
def authorization_url(platform: str, app: dict[str, str], state: str, verifier: str, access: str = "basic") -> str:
    if platform == "youtube":
        if access not in YOUTUBE_ACCESS:
            raise SignInFailed(BAD_ACCESS)
        scopes = [UPLOAD_SCOPE, GOOGLE_SCOPE + "youtube.readonly", *YOUTUBE_ACCESS[access]]
        query = {
            "client_id": app["client_id"],
            "redirect_uri": app["redirect_uri"],
            "response_type": "code",
            "scope": " ".join(scopes),
            "access_type": "offline",
            "prompt": "consent",
            "include_granted_scopes": "true",
            "state": state,
            "code_challenge": s256_challenge(verifier),
            "code_challenge_method": "S256",
        }
        return f"{endpoints.base('google_auth')}/o/oauth2/v2/auth?{urlencode(query)}"
    if platform == "instagram":
        if not allowed_redirect(app["redirect_uri"]):
            raise SignInFailed(INSTAGRAM_REDIRECT)
        query = {
            "client_id": app["client_id"],
            "redirect_uri": app["redirect_uri"],
            "response_type": "code",
            "scope": ",".join(INSTAGRAM_SCOPES),
            "state": state,
            "enable_fb_login": "0",
            "force_authentication": "1",
        }
        return f"{endpoints.base('instagram_auth')}/oauth/authorize?{urlencode(query)}"
    if platform == "facebook":
        query = {
            "client_id": app["client_id"],
            "redirect_uri": app["redirect_uri"],
            "response_type": "code",
            "state": state,
            "scope": FACEBOOK_SCOPE,
        }
        return f"{endpoints.base('facebook_web')}/{graph.version('facebook')}/dialog/oauth?{urlencode(query)}"
    query = {
        "client_key": app["client_id"],
        "response_type": "code",
        "scope": TIKTOK_SCOPE,
        "redirect_uri": app["redirect_uri"],
        "state": state,
        "code_challenge": hex_challenge(verifier),
        "code_challenge_method": "S256",
    }
    return f"{endpoints.base('tiktok_auth')}/v2/auth/authorize/?{urlencode(query)}"


# ------------------------------------------------------------ code exchange
def _token(answer: transport.Answer) -> dict[str, Any]:
    body = transport.expect_success(answer)
    token = body.get("access_token")
    if not isinstance(token, str) or not token:
        raise SignInFailed(NOT_COMPLETED)
    return body


def exchange(platform: str, app: dict[str, str], code: str, verifier: str) -> dict[str, Any]:
    """The token record of a finished sign-in (without saved_at)."""
    return {"youtube": _youtube, "instagram": _instagram, "facebook": _facebook, "tiktok": _tiktok}[platform](
        app, code, verifier
    )


def _youtube(app: dict[str, str], code: str, verifier: str) -> dict[str, Any]:
    tokens = _token(
        transport.call(
            "POST",
            f"{endpoints.base('google_token')}/token",
            unreachable=NOT_COMPLETED,
            data={
                "client_id": app["client_id"],
                "client_secret": app["client_secret"],
                "code": code,
                "grant_type": "authorization_code",
                "redirect_uri": app["redirect_uri"],
                "code_verifier": verifier,
            },
        )
    )
    scope = tokens.get("scope")
    if isinstance(scope, str) and scope.strip() and UPLOAD_SCOPE not in scope.split():
        raise SignInFailed(NO_UPLOAD_SCOPE)
    channels = transport.expect_success(
        transport.call(
            "GET",
            f"{endpoints.base('youtube')}/youtube/v3/channels",
            unreachable=NOT_COMPLETED,
            params={"part": "snippet", "mine": "true"},
            headers={"Authorization": f"Bearer {tokens['access_token']}"},
        )
    ).get("items")
    found = [c for c in channels if isinstance(c, dict) and c.get("id")] if isinstance(channels, list) else []
    if len(found) != 1:
        raise SignInFailed(CHOOSE_CHANNEL)
    channel = found[0]
    snippet = channel.get("snippet") if isinstance(channel.get("snippet"), dict) else {}
    title = snippet.get("title") if isinstance(snippet.get("title"), str) and snippet.get("title") else channel["id"]
    return {**tokens, "channel_id": str(channel["id"]), "account": str(title)[:160]}


def _instagram_refusal(answer: transport.Answer) -> SignInFailed:
    """A failed Instagram token answer, told by its error text without repeating it."""
    text = (transport.error_text(answer.body) or answer.text).lower()
    if "secret" in text:
        return SignInFailed(INSTAGRAM_SECRET)
    if "redirect" in text:
        return SignInFailed(INSTAGRAM_CALLBACK)
    if "code" in text and any(word in text for word in ("matching", "used", "expired", "invalid")):
        return SignInFailed(INSTAGRAM_CODE)
    return SignInFailed(
        f"Instagram could not complete the token exchange (HTTP {answer.status}). "
        "Check the Instagram App ID and App Secret in App settings."
    )


def _instagram_answer(answer: transport.Answer) -> dict[str, Any]:
    error = answer.body.get("error")
    if not answer.ok or error or answer.body.get("error_message"):
        raise _instagram_refusal(answer)
    return answer.body


def _permissions(value: Any) -> list[str]:
    if isinstance(value, list):
        return [str(p).strip() for p in value if str(p).strip()]
    if isinstance(value, str):
        return [p.strip() for p in value.split(",") if p.strip()]
    return []


def _instagram(app: dict[str, str], code: str, _verifier: str) -> dict[str, Any]:
    body = _instagram_answer(
        transport.call(
            "POST",
            f"{endpoints.base('instagram_api')}/oauth/access_token",
            unreachable=NOT_COMPLETED,
            data={
                "client_id": app["client_id"],
                "client_secret": app["client_secret"],
                "grant_type": "authorization_code",
                "redirect_uri": app["redirect_uri"],
                "code": code,
            },
        )
    )
    if "data" in body:
        data = body["data"]
        if not isinstance(data, list) or len(data) != 1 or not isinstance(data[0], dict):
            raise SignInFailed(INSTAGRAM_INCOMPLETE)
        body = data[0]
    short, user_id = body.get("access_token"), body.get("user_id")
    if isinstance(user_id, int) and not isinstance(user_id, bool):
        user_id = str(user_id)
    if not isinstance(short, str) or not short or not transport.digits(user_id):
        raise SignInFailed(INSTAGRAM_INVALID)
    long_lived = _instagram_answer(
        transport.call(
            "GET",
            f"{endpoints.base('instagram_graph')}/access_token",
            unreachable=NOT_COMPLETED,
            params={"grant_type": "ig_exchange_token", "client_secret": app["client_secret"], "access_token": short},
        )
    )
    if not isinstance(long_lived.get("access_token"), str) or not long_lived["access_token"]:
        raise SignInFailed(INSTAGRAM_NOT_RENEWED)
    granted = _permissions(body.get("permissions"))
    if granted and not set(INSTAGRAM_SCOPES) <= set(granted):
        raise SignInFailed(INSTAGRAM_NO_PUBLISH)
    username = _instagram_username(user_id, long_lived["access_token"])
    return {
        **long_lived,
        "user_id": user_id,
        "username": username,
        "scope": ",".join(granted),
        "account": f"Instagram Professional: @{username}" if username else f"Instagram Professional: {user_id}",
    }


INSTAGRAM_USERNAME = re.compile(r"[A-Za-z0-9._]{1,30}")


def _instagram_username(user_id: str, token: str) -> str:
    """The account's username, or "" when it cannot be read (the account
    name then shows the id)."""
    try:
        answer = transport.call(
            "GET",
            f"{endpoints.base('instagram_graph')}/{graph.version('instagram')}/{user_id}",
            unreachable=NOT_COMPLETED,
            params={"fields": "id,username", "access_token": token},
        )
    except errors.DomainError:
        return ""
    username = answer.body.get("username") if answer.ok else None
    return username if isinstance(username, str) and INSTAGRAM_USERNAME.fullmatch(username) else ""


def _facebook(app: dict[str, str], code: str, _verifier: str) -> dict[str, Any]:
    graph_base = f"{endpoints.base('facebook_graph')}/{graph.version('facebook')}"
    short = _token(
        transport.call(
            "GET",
            f"{graph_base}/oauth/access_token",
            unreachable=NOT_COMPLETED,
            params={
                "client_id": app["client_id"],
                "client_secret": app["client_secret"],
                "redirect_uri": app["redirect_uri"],
                "code": code,
            },
        )
    )
    long_lived = _token(
        transport.call(
            "GET",
            f"{graph_base}/oauth/access_token",
            unreachable=NOT_COMPLETED,
            params={
                "grant_type": "fb_exchange_token",
                "client_id": app["client_id"],
                "client_secret": app["client_secret"],
                "fb_exchange_token": short["access_token"],
            },
        )
    )
    pages: list[dict[str, Any]] = []
    params = {"fields": "id,name,access_token,tasks", "limit": "100", "access_token": long_lived["access_token"]}
    for _ in range(MAX_PAGE_READS):
        answer = transport.expect_success(
            transport.call("GET", f"{graph_base}/me/accounts", unreachable=NOT_COMPLETED, params=params)
        )
        for page in answer.get("data") if isinstance(answer.get("data"), list) else []:
            if not isinstance(page, dict):
                continue
            tasks = page.get("tasks") if isinstance(page.get("tasks"), list) else []
            if all(
                isinstance(page.get(k), str) and page.get(k) for k in ("id", "name", "access_token")
            ) and PUBLISHING_TASKS & set(map(str, tasks)):
                pages.append({k: page[k] for k in ("id", "name", "access_token")} | {"tasks": [str(t) for t in tasks]})
        paging = answer.get("paging") if isinstance(answer.get("paging"), dict) else {}
        cursors = paging.get("cursors") if isinstance(paging.get("cursors"), dict) else {}
        after = cursors.get("after")
        if not paging.get("next") or not isinstance(after, str) or not after:
            break
        params = {**params, "after": after}
    if not pages:
        raise SignInFailed(NO_PAGES)
    return {**long_lived, "pages": pages, "account": "Choose your Facebook Page"}


def _tiktok(app: dict[str, str], code: str, verifier: str) -> dict[str, Any]:
    tokens = _token(
        transport.call(
            "POST",
            f"{endpoints.base('tiktok_api')}/v2/oauth/token/",
            unreachable=NOT_COMPLETED,
            data={
                "client_key": app["client_id"],
                "client_secret": app["client_secret"],
                "code": code,
                "grant_type": "authorization_code",
                "redirect_uri": app["redirect_uri"],
                "code_verifier": verifier,
            },
        )
    )
    open_id = tokens.get("open_id")
    account = f"TikTok: {open_id[:50]}" if isinstance(open_id, str) and open_id else "TikTok: authorized account"
    return {**tokens, "account": account}


# ------------------------------------------------------------------ renewal
def renew(platform: str, app: dict[str, str], record: dict[str, Any]) -> dict[str, Any]:
    """The token members of a renewal answer; raises PlatformError."""
    if platform == "instagram":
        answer = transport.call(
            "GET",
            f"{endpoints.base('instagram_graph')}/refresh_access_token",
            unreachable=RENEW_UNREACHABLE,
            params={"grant_type": "ig_refresh_token", "access_token": record.get("access_token", "")},
        )
    elif platform == "youtube":
        answer = transport.call(
            "POST",
            f"{endpoints.base('google_token')}/token",
            unreachable=RENEW_UNREACHABLE,
            data={
                "client_id": app["client_id"],
                "client_secret": app["client_secret"],
                "grant_type": "refresh_token",
                "refresh_token": record.get("refresh_token", ""),
            },
        )
    else:
        answer = transport.call(
            "POST",
            f"{endpoints.base('tiktok_api')}/v2/oauth/token/",
            unreachable=RENEW_UNREACHABLE,
            data={
                "client_key": app["client_id"],
                "client_secret": app["client_secret"],
                "grant_type": "refresh_token",
                "refresh_token": record.get("refresh_token", ""),
            },
        )
    if grant_refused(platform, answer):
        raise ReconnectNeeded(
            reconnect_sentence(platform), status=answer.status, code=transport.error_codes(answer.body)[0]
        )
    body = transport.expect_success(answer)
    return {k: body[k] for k in TOKEN_FIELDS if k in body}


# The answers by which a platform says that a renewal can never succeed: the
# grant expired or was revoked (a Google project in testing ends its refresh
# tokens after 7 days), so only a new sign-in helps.
REFUSED_GRANTS = {"invalid_grant"}
INVALID_TOKEN_CODE = 190


def grant_refused(platform: str, answer: transport.Answer) -> bool:
    code, _subcode = transport.error_codes(answer.body)
    if platform == "instagram":
        return transport.whole_number(code) == INVALID_TOKEN_CODE
    return isinstance(code, str) and code in REFUSED_GRANTS
