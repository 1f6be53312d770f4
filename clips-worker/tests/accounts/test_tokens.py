"""Token use and renewal, the Facebook Page rules and the sign-in state's lifetime, on a controlled clock."""

from __future__ import annotations

from pathlib import Path
from typing import Any
from urllib.parse import parse_qs, urlsplit

import pytest

from kelo_clips.accounts import connection_settings, oauth
from kelo_clips.accounts import service as accounts_service
from kelo_clips.accounts.service import AccountError, Accounts
from kelo_clips.platforms.base import Upload
from kelo_clips.platforms.errors import PlatformError
from kelo_clips.platforms.facebook import FacebookClient
from kelo_clips.vault.store import Vault
from platform_fake import PlatformFake

DAY = 86400
VERTICAL = {"codec_type": "video", "width": 1080, "height": 1920}
NOW = 1_800_000_000.0
APPS = {
    "youtube": {"client_id": "77-fake.apps.googleusercontent.com", "client_secret": "yt-app-secret-0001"},
    "tiktok": {"client_id": "tt-client-key", "client_secret": "tt-app-secret-0001"},
    "instagram": {"client_id": "990001", "client_secret": "ig-app-secret-0001", "redirect_uri": "https://x.test/cb"},
}


class Clock:
    def __init__(self) -> None:
        self.now = NOW

    def __call__(self) -> float:
        return self.now


@pytest.fixture
def clock() -> Clock:
    return Clock()


@pytest.fixture
def accounts(vault: Vault, platforms: PlatformFake, clock: Clock) -> Accounts:
    for platform, app in APPS.items():
        connection_settings.save(vault, platform, app)
        platforms.register_app(platform, app["client_id"], app["client_secret"])
    return Accounts(vault, clock=clock, monotonic=clock)


def connect(accounts: Accounts, fake: PlatformFake, platform: str, age: float, **extra: Any) -> dict[str, Any]:
    facts = {"youtube": {"channel": "UCx"}, "tiktok": {"open_id": "oid"}, "instagram": {"user": "1784"}}[platform]
    record = {
        "access_token": fake.issue_token(platform, **facts),
        "saved_at": NOW - age,
        "account": f"{platform} account",
        **extra,
    }
    accounts.vault.save(platform, record)
    return record


@pytest.mark.parametrize(
    "age_days, outcome",
    [(0.5, "unchanged"), (1, "renewed"), (55, "renewed"), (60, "expired")],
)
def test_instagram_long_lived_token(accounts: Accounts, platforms: PlatformFake, age_days: int, outcome: str) -> None:
    record = connect(accounts, platforms, "instagram", age_days * DAY, expires_in=60 * DAY, user_id="1784")
    if outcome == "expired":
        with pytest.raises(AccountError, match="^Reconnect Instagram in Accounts.$"):
            accounts.account("instagram")
        assert accounts.status()["instagram"]["needs_reconnect"] is True
        return
    account = accounts.account("instagram")
    refreshed = platforms.requests("graph.instagram.com/refresh_access_token")
    if outcome == "unchanged":
        assert account.access_token == record["access_token"] and not refreshed
    else:
        assert len(refreshed) == 1 and account.access_token != record["access_token"]
        saved = accounts.vault.get("instagram")
        assert saved["access_token"] == account.access_token and saved["saved_at"] == NOW
        assert saved["user_id"] == "1784", "the renewal keeps the rest of the record"


@pytest.mark.parametrize("platform", ["youtube", "tiktok"])
def test_short_lived_tokens_are_renewed_just_before_they_expire(
    accounts: Accounts, platforms: PlatformFake, platform: str
) -> None:
    facts = {"youtube": {"channel": "UCx"}, "tiktok": {"open_id": "oid"}}[platform]
    refresh = platforms.issue_token(platform, "refresh", **facts)
    record = connect(accounts, platforms, platform, 3000, expires_in=3599, refresh_token=refresh)
    assert accounts.account(platform).access_token == record["access_token"]

    accounts.vault.save(platform, {**record, "saved_at": NOW - 3500})
    renewed = accounts.account(platform)
    assert renewed.access_token != record["access_token"]
    assert platforms.token_facts(renewed.access_token, platform) is not None
    assert accounts.vault.get(platform)["refresh_token"], "a renewal without a new refresh token keeps the old one"


@pytest.mark.parametrize(
    "platform, record, message",
    [
        ("youtube", None, "Connect your YouTube account first."),
        ("youtube", {"access_token": "t", "saved_at": NOW - 4000}, "Reconnect YouTube to receive a refresh token."),
        ("facebook", {"access_token": "t", "saved_at": NOW}, accounts_service.CHOOSE_PAGE),
        (
            "youtube",
            {"access_token": "t", "saved_at": NOW, "refresh_token": "r", "needs_reconnect": True},
            "Reconnect YouTube in Accounts.",
        ),
    ],
)
def test_unusable_connections(accounts: Accounts, platform: str, record: dict | None, message: str) -> None:
    if record is not None:
        accounts.vault.save(platform, record)
    with pytest.raises(AccountError) as refused:
        accounts.account(platform)
    assert refused.value.detail == message


def test_a_facebook_page_token_has_no_timer(accounts: Accounts) -> None:
    pages = [{"id": "1", "name": "Page", "access_token": "p", "tasks": ["MANAGE"]}]
    record = {"access_token": "t", "expires_in": 5183944, "pages": pages, "page_id": "1", "page_access_token": "p"}
    accounts.vault.save("facebook", {**record, "saved_at": NOW - 400 * DAY})
    current = accounts.status()["facebook"]
    assert (current["connected"], current["needs_reconnect"], current["pages"]) == (
        True,
        False,
        [{"id": "1", "name": "Page"}],
    )
    assert accounts.account("facebook").access_token == "p"


@pytest.mark.parametrize("meanwhile", ["disconnect", "reconnect"])
def test_a_renewal_never_brings_back_a_replaced_account(
    accounts: Accounts, platforms: PlatformFake, monkeypatch: pytest.MonkeyPatch, meanwhile: str
) -> None:
    refresh = platforms.issue_token("youtube", "refresh", channel="UCx")
    connect(accounts, platforms, "youtube", 3500, expires_in=3599, refresh_token=refresh)
    newer = {"access_token": platforms.issue_token("youtube", channel="UCy"), "saved_at": NOW, "account": "newer"}
    real_renew = oauth.renew

    def racing_renew(*args: Any) -> dict[str, Any]:
        answer = real_renew(*args)
        if meanwhile == "disconnect":
            accounts.disconnect("youtube")
        else:
            accounts.vault.save("youtube", newer)
        return answer

    monkeypatch.setattr(oauth, "renew", racing_renew)
    if meanwhile == "disconnect":
        with pytest.raises(AccountError, match="^Connect your YouTube account first.$"):
            accounts.account("youtube")
        assert accounts.vault.get("youtube") is None
    else:
        assert accounts.account("youtube").access_token == newer["access_token"]
        assert accounts.vault.get("youtube") == newer


def test_a_sign_in_state_lives_600_seconds(accounts: Accounts, platforms: PlatformFake, clock: Clock) -> None:
    kept = connect(accounts, platforms, "tiktok", 0, expires_in=86400)
    state = parse_qs(urlsplit(accounts.start("tiktok")).query)["state"][0]
    clock.now += 601
    target = accounts.finish("tiktok", state, "any-code", "")
    assert target == "/?error=Login%20state%20expired%20or%20invalid.%20Start%20account%20connection%20again."
    assert accounts.vault.get("tiktok") == kept
    assert accounts.status()["tiktok"]["last_connection_attempt"]["ok"] is False


@pytest.mark.parametrize(
    "platform, sentence",
    [
        ("youtube", "Reconnect YouTube in Accounts."),
        ("tiktok", "Reconnect TikTok in Accounts."),
        ("instagram", "Reconnect Instagram in Accounts."),
    ],
)
def test_a_refused_renewal_asks_for_a_reconnect(
    accounts: Accounts, platforms: PlatformFake, platform: str, sentence: str
) -> None:
    facts = {"youtube": {"channel": "UCx"}, "tiktok": {"open_id": "oid"}, "instagram": {"user": "1784"}}[platform]
    refresh = platforms.issue_token(platform, "refresh", **facts)
    age, lifetime = (3 * DAY, 60 * DAY) if platform == "instagram" else (3500, 3599)
    connect(accounts, platforms, platform, age, expires_in=lifetime, refresh_token=refresh)
    changed: list[str] = []
    accounts.on_change(changed.append)
    platforms.set_mode("refresh_expired")

    for _ in range(2):
        with pytest.raises(AccountError) as refused:
            accounts.account(platform)
        assert refused.value.detail == sentence, "never the provider's own text"
    assert len(platforms.requests()) == 1, "a connection known to be refused is not renewed again"
    assert accounts.status()[platform]["needs_reconnect"] is True and changed == [platform]

    # A new sign-in replaces the record, and with it the mark.
    connect(accounts, platforms, platform, 0, expires_in=lifetime, refresh_token=refresh)
    assert accounts.status()[platform]["needs_reconnect"] is False


def test_a_page_token_facebook_calls_invalid_asks_for_a_reconnect(
    accounts: Accounts, platforms: PlatformFake, tmp_path: Path
) -> None:
    token = platforms.issue_token("facebook", "page", page="1000000000001")
    record = {"access_token": "user", "page_id": "1000000000001", "page_access_token": token, "saved_at": NOW}
    accounts.vault.save("facebook", record)
    platforms.set_mode("facebook_token_invalid")
    video = tmp_path / "clip.mp4"
    video.write_bytes(b"video")
    client = FacebookClient(probe=lambda _p: {"format": {"duration": "20"}, "streams": [VERTICAL]})
    with pytest.raises(PlatformError) as refused:
        client.upload(accounts.account("facebook"), Upload(video, "Title", "Caption"))
    assert refused.value.detail == "Reconnect Facebook in Accounts."
    assert accounts.status()["facebook"]["needs_reconnect"] is True
    with pytest.raises(AccountError, match="^Reconnect Facebook in Accounts.$"):
        accounts.account("facebook")
