"""Fixtures for tests that talk to the platform fake (tests/fakes/platform_fake.py).

The fake answers as the platforms' real host names, which resolve to it only
inside the test namespace (`KELO_NETNS_HOSTS=../tests/fakes/platform-hosts
../scripts/netns`); elsewhere these tests are skipped. Every variable that
could point the worker somewhere else is cleared, and the test authority is
trusted through the usual variables.
"""

from __future__ import annotations

import os
from collections.abc import Iterator
from pathlib import Path

import pytest

from kelo_clips.accounts.connection_settings import FIELDS
from kelo_clips.core.endpoints import ENDPOINTS
from kelo_clips.platforms.instagram_storage import FIELDS as STORAGE_FIELDS
from kelo_clips.vault.store import Vault
from platform_fake import R2_ACCOUNT, PlatformFake, hosts_resolve

SETTING_VARIABLES = (
    *(variable for fields in FIELDS.values() for variable in fields.values()),
    *STORAGE_FIELDS.values(),
    *(endpoint.setting for endpoint in ENDPOINTS.values()),
    "INSTAGRAM_GRAPH_VERSION",
    "FACEBOOK_GRAPH_VERSION",
)
STORAGE = {
    "account_id": R2_ACCOUNT,
    "access_key_id": "r2-access-key-id-test",
    "secret_access_key": "r2-secret-access-key-test-0001",
    "bucket": "kelo-staging",
}


def need_platform_hosts() -> None:
    """Skips the test outside the test namespace; fails inside it when the
    names do not resolve to the fake."""
    if not hosts_resolve():
        if os.environ.get("KELO_NETNS_HOSTS"):
            pytest.fail("the platform host names do not resolve to the fake's addresses")
        pytest.skip("needs KELO_NETNS_HOSTS=../tests/fakes/platform-hosts ../scripts/netns")


@pytest.fixture
def clean_env(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """No setting from the developer's shell; a private home for the protection key."""
    for name in SETTING_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    home = tmp_path / "data-home"
    monkeypatch.setenv("XDG_DATA_HOME", str(home))
    return home


@pytest.fixture
def vault(tmp_path: Path, clean_env: Path) -> Vault:
    return Vault(tmp_path / "data" / ".local")


@pytest.fixture
def platforms(clean_env: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[PlatformFake]:
    need_platform_hosts()
    with PlatformFake() as fake:
        for name, value in fake.authority.trust_env().items():
            monkeypatch.setenv(name, value)
        yield fake
