"""Platform accounts: sign-ins, tokens, the Facebook Page choice and what the status reports.

`Accounts` is what the rest of the worker uses of a connection:

    account(platform) -> Account          a valid token, renewed when needed
    account_or_none(platform)             the same, None when it cannot be had
    identity(platform) -> Identity        who is connected, from the saved record
    status(health=None) -> {platform: view}
    on_change(listener)                   listener(platform) after a connection
                                          or its settings changed

A token record is replaced only once a new sign-in has fully succeeded, so a
failed reconnect keeps the working connection. A renewal is saved only if
the record is still the one that was renewed (compare-and-save under the
vault's lock), so a renewal that races a disconnect or a reconnect never
brings the old account back.
"""

from __future__ import annotations

import secrets
import threading
import time
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import Any
from urllib.parse import quote

from kelo_clips.accounts import connection_settings as app_settings
from kelo_clips.accounts import oauth
from kelo_clips.accounts.connection_settings import PLATFORMS
from kelo_clips.core import errors
from kelo_clips.core.clock import iso_utc
from kelo_clips.platforms import tiktok
from kelo_clips.platforms.base import Account, platform_name, reconnect_sentence
from kelo_clips.platforms.errors import PlatformError, PlatformRefusal, ReconnectNeeded
from kelo_clips.platforms.instagram import InstagramClient
from kelo_clips.platforms.instagram_storage import Staging
from kelo_clips.vault.store import Vault, VaultError

PERMISSION = "requires approved developer app and creator consent"
SIGN_IN_LIFETIME = 600.0
DEFAULT_LIFETIME = 3600.0
# Instagram renews a long-lived token only once it is a day old; before it
# ends, renewal gives another 60 days.
INSTAGRAM_FIRST_DAY = 86400.0
RENEW_MARGIN = 180.0
EVENT_LIMIT = 200
CREATOR_LIMIT = 300
STORAGE_TEST_LIMIT = 240

UNKNOWN_PLATFORM = "Unknown platform"
UNSUPPORTED_PROVIDER = "Unsupported provider"
NOT_CONFIGURED = "Complete the account setup in KELO before signing in."
STATE_INVALID = "Login state expired or invalid. Start account connection again."
NO_CODE = "The platform did not return an authorization code."
SAVED = "Account connection saved."
CHOOSE_PAGE = "Choose the Facebook Page you want KELO to publish to."
YOUTUBE_NO_REFRESH = "Reconnect YouTube to receive a refresh token."
NOT_RENEWED = "The platform did not renew your connection. Reconnect before publishing."
PAGE_NOT_OFFERED = "Choose a Page returned by your Facebook connection."
PAGE_REFUSED = "Choose a Page returned by your Facebook sign-in."
STORAGE_TEST_FAILED = "Temporary storage test failed. Check the R2 credentials and bucket."


class AccountError(errors.InvalidRequest):
    """A connection cannot be used as asked; the text is for the user."""


class ReconnectRequired(AccountError):
    """The platform no longer accepts the saved sign-in (an expired or revoked
    grant): only a new sign-in helps."""


class UnknownPlatform(errors.NotFound):
    pass


# The platform's own id of the connected account, by platform.
IDENTITY_FIELDS = {"youtube": "channel_id", "instagram": "user_id", "facebook": "page_id", "tiktok": "open_id"}


@dataclass(frozen=True)
class Identity:
    """Who a platform's connection publishes as: whether it is connected, its
    account text and the platform's id of that account (empty when not connected)."""

    connected: bool
    account: str = ""
    account_id: str = ""


@dataclass(frozen=True)
class PendingSignIn:
    provider: str
    created: float
    redirect_uri: str
    verifier: str


def _number(value: Any, default: float) -> float:
    if isinstance(value, bool):
        return default
    try:
        number = float(value)
    except (TypeError, ValueError):
        return default
    return number if number > 0 else default


def _token_of(record: Mapping[str, Any] | None) -> str:
    token = record.get("access_token") if isinstance(record, Mapping) else None
    return token if isinstance(token, str) else ""


class Accounts:
    def __init__(
        self,
        vault: Vault,
        *,
        clock: Callable[[], float] = time.time,
        monotonic: Callable[[], float] = time.monotonic,
    ) -> None:
        self.vault = vault
        self.staging = Staging(vault, clock)
        self.instagram = InstagramClient(self.staging, clock)
        self._clock = clock
        self._monotonic = monotonic
        self._lock = threading.Lock()
        self._pending: dict[str, PendingSignIn] = {}
        self._events: dict[str, dict[str, Any]] = {}
        self._listeners: list[Callable[[str], None]] = []

    # ---------------------------------------------------------- listeners
    def on_change(self, listener: Callable[[str], None]) -> None:
        """Calls listener(platform) whenever a connection or its settings changed."""
        self._listeners.append(listener)

    def _changed(self, platform: str) -> None:
        for listener in list(self._listeners):
            try:
                listener(platform)
            except Exception:
                pass

    # ------------------------------------------------------------ records
    def _record(self, platform: str) -> dict[str, Any] | None:
        record = self.vault.get(platform)
        return record if isinstance(record, dict) else None

    def _connected(self, platform: str, record: Mapping[str, Any] | None) -> bool:
        # A Page token made from a long-lived user token has no end date: it
        # stays until a call says it is invalid.
        if not _token_of(record):
            return False
        if platform != "facebook":
            return True
        assert record is not None
        return bool(record.get("page_id"))

    def _needs_reconnect(self, platform: str, record: Mapping[str, Any]) -> None:
        """Marks a saved connection as refused by its platform, unless it was
        replaced meanwhile; publishing with it then asks for a new sign-in."""
        with self.vault.lock:
            if self._record(platform) != record:
                return
            self.vault.save(platform, {**record, "needs_reconnect": True})
        self._changed(platform)

    def _refused(self, platform: str, record: Mapping[str, Any]) -> AccountError:
        self._needs_reconnect(platform, record)
        return ReconnectRequired(reconnect_sentence(platform))

    def _usable(self, platform: str, token: str, record: dict[str, Any]) -> Account:
        return Account(platform, token, record, on_rejected=lambda: self._needs_reconnect(platform, record))

    # ------------------------------------------------------------- status
    def status(self, health: Mapping[str, tuple[str, Any]] | None = None) -> dict[str, dict[str, Any]]:
        """Each platform's account part of the worker status. `health` maps a
        platform to (the account text it was measured for, its latest result)."""
        view: dict[str, dict[str, Any]] = {}
        for platform in PLATFORMS:
            try:
                record = self._record(platform)
                configured = app_settings.configured(app_settings.effective(self.vault, platform))
            except VaultError:
                record, configured = None, False
            connected = self._connected(platform, record)
            account = str(record.get("account") or "") if record and _token_of(record) else ""
            item: dict[str, Any] = {
                "configured": configured,
                "connected": connected,
                "account": account,
                "permission": PERMISSION,
            }
            item["needs_reconnect"] = bool(record and _token_of(record) and record.get("needs_reconnect") is True)
            if platform == "facebook":
                pages = record.get("pages") if record and isinstance(record.get("pages"), list) else []
                item["pages"] = [
                    {"id": str(p.get("id", "")), "name": str(p.get("name", ""))} for p in pages if isinstance(p, dict)
                ]
                item["page_id"] = str(record.get("page_id") or "") if record else ""
            with self._lock:
                event = self._events.get(platform)
            if event is not None:
                item["last_connection_attempt"] = dict(event)
            measured = (health or {}).get(platform)
            if connected and measured is not None and measured[0] == account:
                item["publishing"] = measured[1]
            view[platform] = item
        return view

    # ---------------------------------------------------------- sign-ins
    def start(self, provider: str, access: str = "basic") -> str:
        """The platform's authorisation address for the browser."""
        if provider not in PLATFORMS:
            raise UnknownPlatform(UNKNOWN_PLATFORM)
        app = app_settings.effective(self.vault, provider)
        if not app_settings.configured(app):
            raise AccountError(NOT_CONFIGURED)
        state = secrets.token_urlsafe(32)
        verifier = oauth.new_verifier() if oauth.needs_verifier(provider) else ""
        url = oauth.authorization_url(provider, app, state, verifier, access if provider == "youtube" else "basic")
        now = self._monotonic()
        with self._lock:
            self._pending = {k: p for k, p in self._pending.items() if now - p.created <= SIGN_IN_LIFETIME}
            self._pending[state] = PendingSignIn(provider, now, app["redirect_uri"], verifier)
        return url

    def _record_event(self, platform: str, ok: bool, message: str) -> None:
        with self._lock:
            self._events[platform] = {"ok": ok, "at": iso_utc(), "message": message[:EVENT_LIMIT]}

    def _claim(self, provider: str, state: str) -> PendingSignIn | None:
        """The open sign-in of `provider` that `state` names, now used up;
        None when there is none (another platform's stays open)."""
        with self._lock:
            pending = self._pending.get(state) if state else None
            if pending is None or pending.provider != provider:
                return None
            del self._pending[state]
        return pending

    def finish(self, provider: str, state: str, code: str, error: str) -> str:
        """Finishes a sign-in; the address to send the browser to next."""
        if provider not in PLATFORMS:
            raise UnknownPlatform(UNSUPPORTED_PROVIDER)
        pending = self._claim(provider, state)
        if pending is None:
            # Not the answer to a sign-in this worker started for this
            # platform (any page can send the browser here): nothing changes,
            # and none of the request's text reaches the page.
            return "/?error=" + quote(STATE_INVALID, safe="")
        try:
            if self._monotonic() - pending.created > SIGN_IN_LIFETIME:
                raise oauth.SignInFailed(STATE_INVALID)
            if error:
                raise oauth.SignInFailed(error)
            if not code:
                raise oauth.SignInFailed(NO_CODE)
            app = {**app_settings.effective(self.vault, provider), "redirect_uri": pending.redirect_uri}
            record = oauth.exchange(provider, app, code, pending.verifier)
            record["saved_at"] = int(self._clock())
            self.vault.save(provider, record)
        except (oauth.SignInFailed, PlatformRefusal) as refused:
            message = refused.detail[:EVENT_LIMIT]
            self._record_event(provider, False, message)
            return "/?error=" + quote(message, safe="")
        except Exception:
            # Never an exception's text: it can carry a code or a token.
            self._record_event(provider, False, oauth.NOT_COMPLETED)
            return "/?error=" + quote(oauth.NOT_COMPLETED, safe="")
        self._record_event(provider, True, SAVED)
        self._changed(provider)
        return "/?connected=" + quote(provider, safe="")

    # ------------------------------------------------------------- tokens
    def account(self, platform: str) -> Account:
        """A usable connection, renewed first when its token is about to expire."""
        for _attempt in range(2):
            record = self._record(platform)
            if record is None or not _token_of(record):
                raise AccountError(f"Connect your {platform_name(platform)} account first.")
            if record.get("needs_reconnect") is True:
                raise ReconnectRequired(reconnect_sentence(platform))
            if platform == "facebook":
                page_token = record.get("page_access_token")
                if not record.get("page_id") or not isinstance(page_token, str) or not page_token:
                    raise AccountError(CHOOSE_PAGE)
                return self._usable(platform, page_token, record)
            now = self._clock()
            age = now - _number(record.get("saved_at"), 0.0)
            lifetime = _number(record.get("expires_in"), DEFAULT_LIFETIME)
            if platform == "instagram":
                if age >= lifetime:
                    raise self._refused(platform, record)
                if age < min(INSTAGRAM_FIRST_DAY, lifetime):
                    return self._usable(platform, _token_of(record), record)
            elif age < lifetime - RENEW_MARGIN:
                return self._usable(platform, _token_of(record), record)
            if platform == "youtube" and not record.get("refresh_token"):
                raise AccountError(YOUTUBE_NO_REFRESH)
            try:
                fresh = oauth.renew(platform, app_settings.effective(self.vault, platform), record)
            except ReconnectNeeded:
                raise self._refused(platform, record) from None
            except PlatformError:
                if platform != "instagram":
                    raise
                # The token still has weeks left: the next use tries again.
                return self._usable(platform, _token_of(record), record)
            if not isinstance(fresh.get("access_token"), str) or not fresh["access_token"]:
                raise AccountError(NOT_RENEWED)
            renewed = {**record, **fresh, "saved_at": int(now)}
            with self.vault.lock:
                if self._record(platform) == record:
                    self.vault.save(platform, renewed)
                    return self._usable(platform, renewed["access_token"], renewed)
            # Disconnected, reconnected or renewed elsewhere meanwhile: start
            # again from what is saved now.
        raise AccountError(NOT_RENEWED)

    def identity(self, platform: str) -> Identity:
        """The connection as saved, without renewing anything."""
        try:
            record = self._record(platform)
        except VaultError:
            return Identity(False)
        if record is None or not self._connected(platform, record):
            return Identity(False)
        account_id = record.get(IDENTITY_FIELDS[platform])
        return Identity(True, str(record.get("account") or ""), "" if account_id is None else str(account_id))

    def account_or_none(self, platform: str) -> Account | None:
        try:
            return self.account(platform)
        except errors.DomainError:
            return None

    # ------------------------------------------------------ Facebook Page
    def choose_page(self, page_id: str | None) -> dict[str, Any]:
        try:
            with self.vault.lock:
                record = self._record("facebook")
                pages = record.get("pages") if record else None
                chosen = next(
                    (
                        p
                        for p in pages or []
                        if isinstance(p, dict) and isinstance(page_id, str) and p.get("id") == page_id
                    ),
                    None,
                )
                if record is None or chosen is None:
                    raise AccountError(PAGE_NOT_OFFERED)
                record.update(page_id=page_id, page_access_token=chosen["access_token"], account=chosen["name"])
                self.vault.save("facebook", record)
        except (AccountError, VaultError):
            raise AccountError(PAGE_REFUSED) from None
        self._changed("facebook")
        return {"connected": True, "account": record["account"], "page_id": page_id}

    # --------------------------------------------------------- disconnect
    def disconnect(self, provider: str) -> dict[str, str]:
        if provider not in PLATFORMS:
            raise UnknownPlatform(UNSUPPORTED_PROVIDER)
        self.vault.delete(provider)
        self._changed(provider)
        return {"disconnected": provider}

    # ----------------------------------------------------------- settings
    def settings_view(self, provider: str) -> dict[str, Any]:
        if provider not in PLATFORMS:
            raise UnknownPlatform(UNKNOWN_PLATFORM)
        return app_settings.view(self.vault, provider, self.staging)

    def save_settings(self, provider: str, change: app_settings.SettingsChange) -> dict[str, Any]:
        if provider not in PLATFORMS:
            raise UnknownPlatform(UNKNOWN_PLATFORM)
        with self.vault.lock:
            if app_settings.apply(self.vault, provider, change):
                # Tokens belong to the app that issued them.
                self.vault.delete(provider)
                changed = True
            else:
                changed = False
        if changed:
            self._changed(provider)
        return self.settings_view(provider)

    def save_storage(self, change: app_settings.StorageChange) -> dict[str, Any]:
        view = app_settings.apply_storage(self.staging, change)
        self._changed("instagram")
        return view

    # ------------------------------------------------- platform operations
    def tiktok_creator(self) -> dict[str, Any]:
        try:
            data = tiktok.creator_options(self.account("tiktok"))
        except errors.DomainError as failed:
            raise AccountError(failed.detail[:CREATOR_LIMIT]) from None
        return {
            "username": data.get("creator_username"),
            "privacy_levels": data.get("privacy_level_options"),
            "max_duration": data.get("max_video_post_duration_sec"),
            "interactions": tiktok.interaction_defaults(data),
        }

    def instagram_test(self) -> dict[str, Any]:
        """The Instagram readiness check and, when ready, a storage test."""
        result = self.instagram.readiness(self.account_or_none("instagram"))
        if result.get("ready"):
            try:
                result["storage_test"] = self.staging.test()
            except PlatformError as failed:
                result["ready"] = False
                result["message"] = failed.detail[:STORAGE_TEST_LIMIT] or STORAGE_TEST_FAILED
            except Exception:
                result["ready"] = False
                result["message"] = STORAGE_TEST_FAILED
        return result
