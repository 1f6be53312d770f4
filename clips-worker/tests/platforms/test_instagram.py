from __future__ import annotations

import os
from pathlib import Path

import pytest

from kelo_clips.platforms import instagram
from kelo_clips.platforms import instagram_storage as storage
from kelo_clips.platforms.base import Account, Posting, Upload
from kelo_clips.platforms.errors import PlatformError
from kelo_clips.vault.store import Vault
from platform_fake import R2_HOST, PlatformFake, Reply
from platform_fixtures import STORAGE

USER = "17841400000000001"
MEDIA = "graph.instagram.com/{version}/{user_id}/media"
NOW = 1_800_000_000.0


@pytest.fixture
def account(platforms: PlatformFake) -> Account:
    token = platforms.issue_token("instagram", user=USER)
    scope = "instagram_business_basic,instagram_business_content_publish"
    return Account("instagram", token, {"user_id": USER, "scope": scope})


@pytest.fixture
def staging(vault: Vault) -> storage.Staging:
    vault.save(storage.SETTINGS_ENTRY, STORAGE)
    return storage.Staging(vault, clock=lambda: NOW)


@pytest.fixture
def client(staging: storage.Staging) -> instagram.InstagramClient:
    return instagram.InstagramClient(staging, clock=lambda: NOW)


def clip(tmp_path: Path) -> Path:
    path = tmp_path / "clip_01.mp4"
    path.write_bytes(os.urandom(2 << 20))
    return path


def test_reel_is_staged_contained_and_published(
    platforms: PlatformFake, account: Account, client: instagram.InstagramClient, tmp_path: Path
) -> None:
    path = clip(tmp_path)
    receipt = client.upload(account, Upload(path, caption="c" * 2300, cover_ms=2500))
    assert receipt == {
        "container_id": receipt["container_id"],
        "account_id": USER,
        "status": "processing",
        "created_at": NOW,
    }
    ((key, record),) = client.staging.records().items()
    assert storage.STAGED_KEY.fullmatch(key) and record["container"] == receipt["container_id"]
    assert platforms.s3.objects[("kelo-staging", key)] == path.read_bytes()
    assert platforms.s3.presigned_expiries == [86400]
    (check,) = [r for r in platforms.requests() if r.path.startswith(R2_HOST) and r.method == "GET"]
    assert check.header("Range") == "bytes=0-15"
    form = platforms.instagram_containers[receipt["container_id"]]["form"]
    assert (form["media_type"], form["caption"], form["thumb_offset"]) == ("REELS", "c" * 2200, "2500")

    assert client.container_state(account, receipt)["state"] == "FINISHED"
    published = client.publish(account, receipt)
    assert published == {**receipt, "id": published["id"], "status": "published"}
    other = Account("instagram", account.access_token, {"user_id": "17841400000000999"})
    with pytest.raises(PlatformError, match="^Reconnect the Instagram account that received this upload.$"):
        client.publish(other, receipt)
    results = client.verify(account, [Posting("done", published), Posting("waiting", receipt)])
    assert results == {"done": results["done"]} and results["done"]["state"] == "published"
    assert client.verify(other, [Posting("done", published)])["done"]["state"] == "unavailable"


@pytest.mark.parametrize(
    "error, message",
    [
        ({"code": 190}, "Reconnect Instagram in Accounts."),
        ({"code": 10}, "Instagram publishing permission is missing. Check app access and reconnect. Code 10."),
        ({"code": 200, "error_subcode": 2207026},
         "Instagram publishing permission is missing. Check app access and reconnect. Code 200. Subcode 2207026."),
        ({"code": 4}, "Instagram rate limit reached. Wait before posting again. Code 4."),
        ({"code": 9004, "error_subcode": 2207052},
         "Instagram could not complete this step. Run Test posting setup in Instagram App settings. "
         "Code 9004. Subcode 2207052."),
        ({"code": "x"}, "Instagram could not complete this step. Run Test posting setup in Instagram App settings."),
    ],
)  # fmt: skip
def test_refusals_release_the_staged_video(
    platforms: PlatformFake,
    account: Account,
    client: instagram.InstagramClient,
    tmp_path: Path,
    error: dict,
    message: str,
) -> None:
    platforms.script("POST", MEDIA, Reply(status=400, body={"error": {"message": "raw platform text", **error}}))
    with pytest.raises(PlatformError) as failed:
        client.upload(account, Upload(clip(tmp_path)))
    assert failed.value.detail == message
    assert platforms.s3.objects == {} and client.staging.records() == {}


def test_an_interrupted_submission_keeps_the_staged_video(
    platforms: PlatformFake, account: Account, client: instagram.InstagramClient, tmp_path: Path
) -> None:
    platforms.cut("POST", MEDIA, after=10)
    with pytest.raises(PlatformError) as failed:
        client.upload(account, Upload(clip(tmp_path)))
    assert failed.value.detail == instagram.INTERRUPTED
    assert len(platforms.requests(MEDIA.replace("{version}/{user_id}", f"v24.0/{USER}"))) == 1
    assert len(platforms.s3.objects) == 1 and len(client.staging.records()) == 1


@pytest.mark.parametrize(
    "status_code, status, message",
    [
        ("ERROR", "Error: 2207052", instagram.DOWNLOAD_FAILED),
        ("ERROR", "2207026", instagram.FORMAT_REJECTED),
        ("ERROR", "Error: Media upload has failed with error code 2207003",
         "Instagram took too long to download the temporary video. Try posting it again."),
        ("ERROR", "Error: 2207042", "This Instagram account reached its daily publishing limit. Try again tomorrow."),
        ("ERROR", "Error: 2207999", instagram.NOT_PROCESSED),
        ("ERROR", "Error: Unsupported video codec", instagram.NOT_PROCESSED),
        ("EXPIRED", "", instagram.EXPIRED),
    ],
)  # fmt: skip
def test_container_messages(status_code: str, status: str, message: str) -> None:
    assert instagram.container_message(status_code, status) == message


def test_sweep_releases_finished_and_stale_objects(platforms: PlatformFake, staging: storage.Staging) -> None:
    keys = {name: storage.new_key() for name in ("finished", "stale", "fresh")}
    ages = {"finished": 3600, "stale": 30 * 3600, "fresh": 3600}
    for key in keys.values():
        platforms.s3.objects[("kelo-staging", key)] = b"video"
    staging.vault.save(
        storage.STAGING_ENTRY,
        {
            key: {
                "bucket": "kelo-staging",
                "created": NOW - ages[name],
                "container": f"c-{name}",
                "delete_ready": False,
            }
            for name, key in keys.items()
        },
    )
    staging.collect(["c-finished"])
    assert list(staging.records()) == [keys["fresh"]]
    assert sorted(platforms.s3.deleted) == sorted(("kelo-staging", keys[n]) for n in ("finished", "stale"))


@pytest.mark.parametrize(
    "setup, message",
    [
        ("ok", storage.TEST_PASSED),
        ("unreadable", storage.URL_UNREADABLE),
        ("not configured", storage.NOT_SET_UP),
    ],
)
def test_storage_test(platforms: PlatformFake, staging: storage.Staging, setup: str, message: str) -> None:
    if setup == "unreadable":
        platforms.script("GET", R2_HOST + "/{bucket}/{folder}/{key}", Reply(status=403, body="denied"))
    if setup == "not configured":
        staging.vault.delete(storage.SETTINGS_ENTRY)
    if setup == "ok":
        assert staging.test() == {"ready": True, "message": message}
    else:
        with pytest.raises(PlatformError, match=f"^{message}$"):
            staging.test()
    assert platforms.s3.objects == {} and staging.records() == {}


@pytest.mark.parametrize(
    "case, expected",
    [
        ("not connected", {"ready": False, "verified": False, "message": instagram.NOT_CONNECTED}),
        ("ready", {"ready": True, "verified": True, "account": "fake.creator", "message": instagram.READY}),
        ("no hosting", {"ready": False, "verified": True, "message": instagram.READY_WITHOUT_HOSTING,
                        "setup_message": instagram.SETUP_MESSAGE}),
        ("no publishing", {"ready": False, "verified": False, "message": instagram.READINESS_PERMISSIONS}),
        ("code 190", {"ready": False, "verified": False, "message": instagram.REJECTED_SIGN_IN}),
        ("code 10", {"ready": False, "verified": False, "message": instagram.NOT_VERIFIED_REFUSED}),
    ],
)  # fmt: skip
def test_readiness(
    platforms: PlatformFake, account: Account, client: instagram.InstagramClient, case: str, expected: dict
) -> None:
    if case == "no hosting":
        client.staging.vault.delete(storage.SETTINGS_ENTRY)
    if case == "no publishing":
        account = Account("instagram", account.access_token, {"user_id": USER, "scope": "instagram_business_basic"})
    if case.startswith("code"):
        code = int(case.split()[1])
        platforms.script(
            "GET", "graph.instagram.com/{version}/{object_id}", Reply(status=400, body={"error": {"code": code}})
        )
    result = client.readiness(None if case == "not connected" else account)
    assert {k: result.get(k) for k in expected} == expected
    assert result["hosting_ready"] is (case != "no hosting")


@pytest.mark.parametrize(
    "duration, message",
    [(2.9, instagram.BAD_DURATION), (3, None), (900, None), (900.5, instagram.BAD_DURATION), (0, None)],
)
def test_reel_length_is_checked_before_staging(
    platforms: PlatformFake, account: Account, staging: storage.Staging, tmp_path: Path, duration: float, message: str
) -> None:
    probe = {"format": {"duration": str(duration)}} if duration else {}  # 0: unreadable, left to Instagram
    client = instagram.InstagramClient(staging, clock=lambda: NOW, probe=lambda _path: probe)
    if message is None:
        assert client.upload(account, Upload(clip(tmp_path)))["status"] == "processing"
        return
    with pytest.raises(PlatformError, match=f"^{message}$"):
        client.upload(account, Upload(clip(tmp_path)))
    assert platforms.s3.objects == {}
