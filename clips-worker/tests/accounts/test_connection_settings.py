from __future__ import annotations

import json

import pytest

from kelo_clips.accounts import connection_settings as cs
from kelo_clips.platforms.instagram_storage import Staging
from kelo_clips.vault.store import Vault
from platform_fixtures import STORAGE

GOOGLE_ID = "1234-abc.apps.googleusercontent.com"
CALLBACK = "http://127.0.0.1:8765/api/oauth/youtube/callback"
VALID = {
    "youtube": {"client_id": GOOGLE_ID, "client_secret": "yt-secret"},
    "instagram": {"client_id": "123456", "client_secret": "ig-secret", "redirect_uri": "https://example.org/cb"},
    "facebook": {"client_id": "654321", "client_secret": "fb-secret", "redirect_uri": "http://localhost:8765/cb"},
    "tiktok": {"client_id": "awkey", "client_secret": "tt-secret"},
}


def google_file(kind: str = "installed", **client: object) -> str:
    return json.dumps({kind: {"client_id": GOOGLE_ID, "client_secret": "file-secret", **client}})


@pytest.mark.parametrize("platform", cs.PLATFORMS)
def test_saved_secrets_are_listed_by_name_only_and_blank_keeps_them(vault: Vault, platform: str) -> None:
    staging = Staging(vault)
    assert cs.view(vault, platform, staging)["configured"] is False
    assert cs.save(vault, platform, VALID[platform]) is True
    view = cs.view(vault, platform, staging)
    assert view["configured"] is True and view["saved_fields"] == list(VALID[platform])
    assert VALID[platform]["client_secret"] not in json.dumps(view)
    assert cs.save(vault, platform, {k: "  " for k in VALID[platform]}) is False, "blank keeps every value"
    assert cs.save(vault, platform, VALID[platform]) is False, "the same values are no change"
    assert cs.save(vault, platform, {"client_secret": "rotated"}) is True
    assert cs.effective(vault, platform)["client_secret"] == "rotated"


def test_environment_wins_over_saved_values(vault: Vault, monkeypatch: pytest.MonkeyPatch) -> None:
    cs.save(vault, "tiktok", VALID["tiktok"])
    monkeypatch.setenv("TIKTOK_CLIENT_SECRET", "from-env")
    assert cs.effective(vault, "tiktok") == {
        "client_id": "awkey",
        "client_secret": "from-env",
        "redirect_uri": "http://127.0.0.1:8765/api/oauth/tiktok/callback",
    }


@pytest.mark.parametrize(
    "platform, body, message",
    [
        ("youtube", {"client_id": "AIzaSyAnApiKeyInstead", "client_secret": "s"}, cs.NOT_GOOGLE_CLIENT_ID),
        ("youtube", {"client_id": GOOGLE_ID}, cs.INCOMPLETE),
        ("youtube", {"client_id": GOOGLE_ID, "client_secret": 7}, cs.WRONG_TYPE),
        ("youtube", {"client_id": GOOGLE_ID, "client_secret": "x" * 4097}, cs.INVALID_SETTING),
        ("instagram", {**VALID["instagram"], "client_id": "12ab"}, cs.META_APP_ID),
        ("facebook", {**VALID["facebook"], "redirect_uri": "http://example.org/cb"}, cs.BAD_REDIRECT),
        ("facebook", {**VALID["facebook"], "redirect_uri": "https://u:p@example.org/cb"}, cs.BAD_REDIRECT),
        ("instagram", {**VALID["instagram"], "redirect_uri": "https://example.org/cb?x=1"}, cs.BAD_REDIRECT),
        ("instagram", {**VALID["instagram"], "redirect_uri": "https:///cb"}, cs.BAD_REDIRECT),
        ("youtube", {"credential_json": "{not json"}, cs.GOOGLE_FILE_INVALID),
        ("youtube", {"credential_json": json.dumps({"other": {}})}, cs.CHOOSE_GOOGLE_FILE),
        ("youtube", {"credential_json": google_file(client_secret="")}, cs.GOOGLE_FILE_INVALID),
        ("youtube", {"credential_json": google_file("web", redirect_uris=["https://x/cb"])}, cs.GOOGLE_WEB_CALLBACK),
    ],
)
def test_refused_settings_keep_what_was_saved(vault: Vault, platform: str, body: dict, message: str) -> None:
    with pytest.raises(cs.SettingsRefused) as refused:
        cs.save(vault, platform, body)
    assert refused.value.detail == message
    assert vault.get(cs.CONFIG_PREFIX + platform) is None


@pytest.mark.parametrize("kind, extra", [("installed", {}), ("web", {"redirect_uris": [CALLBACK]})])
def test_google_client_file_supplies_id_and_secret(vault: Vault, kind: str, extra: dict) -> None:
    assert cs.save(vault, "youtube", {"credential_json": google_file(kind, **extra)}) is True
    assert cs.effective(vault, "youtube")["client_secret"] == "file-secret"


@pytest.mark.parametrize(
    "change, refused",
    [
        ({}, False),
        ({"account_id": "0" * 31}, True),
        ({"account_id": "my-account-name"}, True),
        ({"bucket": "Upper_Case"}, True),
        ({"bucket": "ab"}, True),
        ({"bucket": "-starts-with-dash"}, True),
        ({"bucket": 5}, True),
    ],
)
def test_storage_settings(vault: Vault, change: dict, refused: bool) -> None:
    staging = Staging(vault)
    if refused:
        with pytest.raises(cs.SettingsRefused) as failed:
            cs.save_storage(staging, {**STORAGE, **change})
        assert failed.value.detail == cs.STORAGE_REFUSED
        assert cs.storage_view(staging) == {"configured": False, "saved_fields": []}
    else:
        assert cs.save_storage(staging, {**STORAGE, **change}) == {"configured": True, "saved_fields": list(STORAGE)}


def test_pending_uploads_pin_the_bucket_but_not_its_credentials(vault: Vault) -> None:
    staging = Staging(vault)
    cs.save_storage(staging, STORAGE)
    vault.save("_instagram_staging", {"kelo-publishing/" + "a" * 36 + ".mp4": {"bucket": "kelo-staging"}})
    with pytest.raises(cs.SettingsRefused):
        cs.save_storage(staging, {"bucket": "another-bucket"})
    cs.save_storage(staging, {"secret_access_key": "repaired-secret"})
    assert vault.get("_instagram_storage")["secret_access_key"] == "repaired-secret"
