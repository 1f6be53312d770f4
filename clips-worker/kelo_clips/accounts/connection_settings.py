"""Developer-app settings of each platform and Instagram's temporary storage settings.

A setting's environment variable wins over its saved value. Saved secrets
are never shown: views list only which fields have a value, and a blank
field in a save keeps the saved value. Changing an app's settings ends its
connection, since tokens belong to the app that issued them.
"""

from __future__ import annotations

import json
import os
import re
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any
from urllib.parse import urlsplit

from kelo_clips.core import errors
from kelo_clips.core.identity import PORT
from kelo_clips.platforms import instagram_storage as storage
from kelo_clips.vault.store import Vault

PLATFORMS = ("youtube", "instagram", "facebook", "tiktok")
# Each platform's fields and the environment variable that wins over the saved value.
FIELDS: dict[str, dict[str, str]] = {
    "youtube": {"client_id": "YOUTUBE_CLIENT_ID", "client_secret": "YOUTUBE_CLIENT_SECRET"},
    "instagram": {
        "client_id": "INSTAGRAM_APP_ID",
        "client_secret": "INSTAGRAM_APP_SECRET",
        "redirect_uri": "INSTAGRAM_REDIRECT_URI",
    },
    "facebook": {
        "client_id": "FACEBOOK_APP_ID",
        "client_secret": "FACEBOOK_APP_SECRET",
        "redirect_uri": "FACEBOOK_REDIRECT_URI",
    },
    "tiktok": {"client_id": "TIKTOK_CLIENT_KEY", "client_secret": "TIKTOK_CLIENT_SECRET"},
}
DEVELOPER_URLS = {
    "youtube": "https://console.cloud.google.com/apis/credentials",
    "instagram": "https://developers.facebook.com/apps/",
    "facebook": "https://developers.facebook.com/apps/",
    "tiktok": "https://developers.tiktok.com/apps/",
}
CONFIG_PREFIX = "_config_"
FIELD_LIMIT = 4096
STORAGE_FIELD_LIMIT = 512
MESSAGE_LIMIT = 240
GOOGLE_CLIENT_ID = re.compile(r"[A-Za-z0-9._-]+\.apps\.googleusercontent\.com")

INVALID_SETTING = "Invalid connection setting."
WRONG_TYPE = "Check the required connection fields."
CHOOSE_GOOGLE_FILE = "Choose the Google OAuth client JSON file."
GOOGLE_FILE_INVALID = "Choose the OAuth client JSON downloaded from Google, using the Desktop app type."
GOOGLE_WEB_CALLBACK = "Use a Desktop app credential file, or register KELO’s callback for this Web app."
NOT_GOOGLE_CLIENT_ID = "Use a Google OAuth client ID, not an API key."
META_APP_ID = "The Meta app ID should contain only numbers."
BAD_REDIRECT = "Use the exact approved HTTPS callback, or an explicitly approved loopback callback."
INCOMPLETE = "Complete the required connection fields first."
STORAGE_REFUSED = "Check all storage fields and wait for pending Instagram uploads before changing storage."
BAD_ACCOUNT_ID = "Use the 32-character Cloudflare account ID, not your account name."
BAD_BUCKET = "Check the R2 bucket name."
STORAGE_INCOMPLETE = "Complete all four storage settings."
STORAGE_PENDING = (
    "Wait for pending Instagram uploads and temporary-file cleanup before moving buckets. "
    "Credentials for the same bucket can be repaired now."
)


class SettingsRefused(errors.InvalidRequest):
    def __init__(self, detail: str) -> None:
        super().__init__(detail[:MESSAGE_LIMIT])


def loopback_callback(platform: str) -> str:
    return f"http://127.0.0.1:{PORT}/api/oauth/{platform}/callback"


def allowed_redirect(address: str) -> bool:
    """https with a host, or http to a loopback name; never user information, a query or a fragment."""
    try:
        parts = urlsplit(address)
        host = parts.hostname or ""
        _ = parts.port
    except ValueError:
        return False
    if not host or parts.username is not None or parts.password is not None or parts.query or parts.fragment:
        return False
    return parts.scheme == "https" or (parts.scheme == "http" and host in ("localhost", "127.0.0.1"))


def _saved(vault: Vault, platform: str) -> dict[str, str]:
    value = vault.get(CONFIG_PREFIX + platform)
    if not isinstance(value, dict):
        return {}
    return {k: v for k, v in value.items() if k in FIELDS[platform] and isinstance(v, str)}


def _overlay(platform: str, saved: dict[str, str]) -> dict[str, str]:
    return {
        name: os.environ.get(variable, "").strip() or saved.get(name, "") for name, variable in FIELDS[platform].items()
    }


def effective(vault: Vault, platform: str) -> dict[str, str]:
    """client_id, client_secret and redirect_uri as a sign-in uses them."""
    values = _overlay(platform, _saved(vault, platform))
    if "redirect_uri" not in FIELDS[platform]:
        values["redirect_uri"] = loopback_callback(platform)
    return values


def configured(values: dict[str, str]) -> bool:
    return all(values.get(name) for name in ("client_id", "client_secret", "redirect_uri"))


def view(vault: Vault, platform: str, staging: storage.Staging) -> dict[str, Any]:
    values = _overlay(platform, _saved(vault, platform))
    result: dict[str, Any] = {
        "provider": platform,
        "configured": configured(effective(vault, platform)),
        "saved_fields": [name for name in FIELDS[platform] if values.get(name)],
        "developer_url": DEVELOPER_URLS[platform],
        "callback": values.get("redirect_uri") or loopback_callback(platform),
    }
    if platform == "instagram":
        result["storage"] = storage_view(staging)
    return result


def _google_client_file(text: Any) -> dict[str, str]:
    if not isinstance(text, str) or not text.strip():
        raise SettingsRefused(CHOOSE_GOOGLE_FILE)
    try:
        parsed = json.loads(text)
    except ValueError:
        raise SettingsRefused(GOOGLE_FILE_INVALID) from None
    if not isinstance(parsed, dict):
        raise SettingsRefused(CHOOSE_GOOGLE_FILE)
    kind = (
        "installed"
        if isinstance(parsed.get("installed"), dict)
        else "web"
        if isinstance(parsed.get("web"), dict)
        else ""
    )
    if not kind:
        raise SettingsRefused(CHOOSE_GOOGLE_FILE)
    client = parsed[kind]
    client_id, client_secret = client.get("client_id"), client.get("client_secret")
    if not isinstance(client_id, str) or not client_id or not isinstance(client_secret, str) or not client_secret:
        raise SettingsRefused(GOOGLE_FILE_INVALID)
    if kind == "web":
        uris = client.get("redirect_uris")
        if not isinstance(uris, list) or loopback_callback("youtube") not in uris:
            raise SettingsRefused(GOOGLE_WEB_CALLBACK)
    return {"client_id": client_id, "client_secret": client_secret}


def _check(platform: str, values: dict[str, str]) -> None:
    client_id = values.get("client_id", "")
    if platform == "youtube" and client_id and not GOOGLE_CLIENT_ID.fullmatch(client_id):
        raise SettingsRefused(NOT_GOOGLE_CLIENT_ID)
    if platform in ("instagram", "facebook") and client_id and not (client_id.isascii() and client_id.isdigit()):
        raise SettingsRefused(META_APP_ID)
    redirect = values.get("redirect_uri", "")
    if "redirect_uri" in FIELDS[platform] and redirect and not allowed_redirect(redirect):
        raise SettingsRefused(BAD_REDIRECT)
    if not all(values.get(name) for name in FIELDS[platform]):
        raise SettingsRefused(INCOMPLETE)


@dataclass(frozen=True)
class SettingsChange:
    """The non-blank fields a person entered for a platform's app, trimmed."""

    updates: Mapping[str, str]

    @classmethod
    def of(cls, platform: str, body: Any) -> SettingsChange:
        if not isinstance(body, dict):
            raise SettingsRefused("Invalid connection settings.")
        if platform == "youtube" and "credential_json" in body:
            body = _google_client_file(body["credential_json"])
        updates: dict[str, str] = {}
        for name in FIELDS[platform]:
            if name not in body or body[name] is None:
                continue
            value = body[name]
            if not isinstance(value, str):
                raise SettingsRefused(WRONG_TYPE)
            if len(value) > FIELD_LIMIT:
                raise SettingsRefused(INVALID_SETTING)
            if value.strip():
                updates[name] = value.strip()
        return cls(updates)


def apply(vault: Vault, platform: str, change: SettingsChange) -> bool:
    """Saves the change; True when an effective value changed."""
    with vault.lock:
        saved = _saved(vault, platform)
        merged = {**saved, **change.updates}
        before, after = _overlay(platform, saved), _overlay(platform, merged)
        _check(platform, after)
        vault.save(CONFIG_PREFIX + platform, merged)
        return before != after


def save(vault: Vault, platform: str, fields: Any) -> bool:
    """Saves the non-blank of the given fields; True when an effective value changed."""
    return apply(vault, platform, SettingsChange.of(platform, fields))


# ----------------------------------------------------------- storage settings
def storage_view(staging: storage.Staging) -> dict[str, Any]:
    values = storage.effective_settings(staging.vault)
    return {"configured": storage.configured(values), "saved_fields": [n for n in storage.FIELDS if values.get(n)]}


def _check_storage(values: dict[str, str], current: dict[str, str], staging: storage.Staging) -> None:
    if values["account_id"] and not storage.ACCOUNT_ID.fullmatch(values["account_id"]):
        raise SettingsRefused(BAD_ACCOUNT_ID)
    if values["bucket"] and not storage.BUCKET.fullmatch(values["bucket"]):
        raise SettingsRefused(BAD_BUCKET)
    if not storage.configured(values):
        raise SettingsRefused(STORAGE_INCOMPLETE)
    moved = (values["account_id"], values["bucket"]) != (current["account_id"], current["bucket"])
    if moved and staging.pending():
        raise SettingsRefused(STORAGE_PENDING)


@dataclass(frozen=True)
class StorageChange:
    """The non-blank storage settings a person entered, trimmed."""

    updates: Mapping[str, str]

    @classmethod
    def of(cls, body: Any) -> StorageChange:
        """The change asked for; any refusal reads as one sentence."""
        if not isinstance(body, dict):
            raise SettingsRefused(STORAGE_REFUSED)
        updates: dict[str, str] = {}
        for name in storage.FIELDS:
            value = body.get(name)
            if value is None:
                continue
            if not isinstance(value, str) or len(value) > STORAGE_FIELD_LIMIT:
                raise SettingsRefused(STORAGE_REFUSED)
            if value.strip():
                updates[name] = value.strip()
        return cls(updates)


def apply_storage(staging: storage.Staging, change: StorageChange) -> dict[str, Any]:
    """Saves the storage change; any refusal reads as one sentence."""
    vault = staging.vault
    try:
        with vault.lock:
            saved = storage.saved_settings(vault)
            merged = {**saved, **change.updates}
            current = storage.effective_settings(vault)
            proposed = {n: os.environ.get(v, "").strip() or merged.get(n, "") for n, v in storage.FIELDS.items()}
            _check_storage(proposed, current, staging)
            vault.save(storage.SETTINGS_ENTRY, merged)
    except SettingsRefused:
        raise SettingsRefused(STORAGE_REFUSED) from None
    return storage_view(staging)


def save_storage(staging: storage.Staging, fields: Any) -> dict[str, Any]:
    """Saves the non-blank of the given storage settings."""
    return apply_storage(staging, StorageChange.of(fields))
