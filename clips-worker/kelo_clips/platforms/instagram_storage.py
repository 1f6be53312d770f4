"""Temporary public storage for Instagram, which fetches a Reel's video itself.

A clip is put into the user's S3-compatible Cloudflare R2 bucket under a
random key and offered to Instagram through a signed address valid for 24
hours. Every staged object is recorded in the vault *before* it is uploaded,
so an interrupted upload or a failed delete is cleaned up by a later sweep:
an object goes once its container is finished, or after 25 hours at most.
"""

from __future__ import annotations

import os
import re
import secrets
import tempfile
import time
from collections.abc import Callable, Iterable
from pathlib import Path
from typing import Any

import requests

from kelo_clips.core import endpoints
from kelo_clips.platforms import transport
from kelo_clips.platforms.base import Progress
from kelo_clips.platforms.errors import PlatformError, PlatformUnreachable
from kelo_clips.vault.store import Vault

SETTINGS_ENTRY = "_instagram_storage"
STAGING_ENTRY = "_instagram_staging"
# Each setting and the environment variable that wins over its saved value.
FIELDS = {
    "account_id": "R2_ACCOUNT_ID",
    "access_key_id": "R2_ACCESS_KEY_ID",
    "secret_access_key": "R2_SECRET_ACCESS_KEY",
    "bucket": "R2_BUCKET",
}
ACCOUNT_ID = re.compile(r"[0-9a-f]{32}")
BUCKET = re.compile(r"[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]")
STAGED_KEY = re.compile(r"kelo-publishing/[0-9a-f]{36}\.mp4")
URL_LIFETIME = 86_400
SWEEP_AGE = 25 * 3600
CHECK_BYTES = 16
CHECK_TIMEOUT = 12.0
PROBE_TEXT = b"KELO storage test - not a social post"

NOT_SET_UP = "Set up temporary video storage in Instagram App settings before publishing."
URL_UNREADABLE = "Temporary video URL could not be read. Check R2 Object Read & Write access and the bucket."
UNREACHABLE = "Temporary video storage could not be reached. Check the connection and run Test posting setup again."
UPLOAD_FAILED = (
    "Instagram video storage upload failed. Check the bucket and Object Read & Write credentials in App settings."
)
TEST_PASSED = "Temporary storage upload and signed video URL verified. No social post was created."


def saved_settings(vault: Vault) -> dict[str, str]:
    saved = vault.get(SETTINGS_ENTRY)
    return {k: v for k, v in saved.items() if k in FIELDS and isinstance(v, str)} if isinstance(saved, dict) else {}


def effective_settings(vault: Vault) -> dict[str, str]:
    """Each setting's value: its environment variable when set, else the saved one."""
    saved = saved_settings(vault)
    return {name: os.environ.get(variable, "").strip() or saved.get(name, "") for name, variable in FIELDS.items()}


def configured(values: dict[str, str]) -> bool:
    return all(values.get(name) for name in FIELDS)


def new_key() -> str:
    return f"kelo-publishing/{secrets.token_hex(18)}.mp4"


def _config() -> Any:
    from botocore.config import Config

    options: dict[str, Any] = {
        "region_name": "auto",
        "signature_version": "s3v4",
        "connect_timeout": 8,
        "read_timeout": 30,
        "retries": {"total_max_attempts": 1, "mode": "standard"},
        "s3": {"addressing_style": "path"},
    }
    try:
        # Checksums only where S3 requires them: R2 refuses the streamed
        # checksum trailers that newer clients add by default.
        return Config(
            **options, request_checksum_calculation="when_required", response_checksum_validation="when_required"
        )
    except TypeError:
        return Config(**options)


def s3_client(values: dict[str, str]) -> Any:
    """An S3 client on the account's R2 address, or PlatformError when storage is not set up."""
    if not configured(values) or not ACCOUNT_ID.fullmatch(values["account_id"]):
        raise PlatformError(NOT_SET_UP)
    try:
        address = endpoints.base("r2", account_id=values["account_id"])
    except endpoints.EndpointError:
        raise PlatformError(NOT_SET_UP) from None
    import boto3

    return boto3.client(
        "s3",
        endpoint_url=address,
        aws_access_key_id=values["access_key_id"],
        aws_secret_access_key=values["secret_access_key"],
        config=_config(),
    )


class Staging:
    """Staged temporary uploads, recorded in the vault by object key."""

    def __init__(self, vault: Vault, clock: Callable[[], float] = time.time) -> None:
        self.vault = vault
        self.clock = clock

    # ----------------------------------------------------------- records
    def records(self) -> dict[str, dict[str, Any]]:
        value = self.vault.get(STAGING_ENTRY)
        return {k: v for k, v in value.items() if isinstance(v, dict)} if isinstance(value, dict) else {}

    def pending(self) -> bool:
        return bool(self.records())

    def _change(self, change: Callable[[dict[str, dict[str, Any]]], None]) -> None:
        with self.vault.lock:
            records = self.records()
            change(records)
            self.vault.save(STAGING_ENTRY, records)

    # --------------------------------------------------------- operations
    def stage(self, path: Path, progress: Progress | None = None) -> tuple[str, str]:
        """Uploads the file and checks it can be read back: (object key, signed URL)."""
        values = effective_settings(self.vault)
        client = s3_client(values)
        bucket = values["bucket"]
        key = new_key()
        self._change(
            lambda r: r.__setitem__(
                key, {"bucket": bucket, "created": int(self.clock()), "container": "", "delete_ready": False}
            )
        )
        try:
            size = path.stat().st_size
            with path.open("rb") as file:
                body = transport.FileRange(file, 0, size, size, progress)
                client.put_object(Bucket=bucket, Key=key, Body=body, ContentType="video/mp4", ContentLength=size)
                file.seek(0)
                first = file.read(CHECK_BYTES)
            url = client.generate_presigned_url(
                "get_object", Params={"Bucket": bucket, "Key": key}, ExpiresIn=URL_LIFETIME
            )
            self._check_readable(url, first)
        except PlatformError:
            self.release(key)
            raise
        except Exception:
            # Never the exception's text: it can hold signed addresses.
            self.release(key)
            raise PlatformError(UPLOAD_FAILED) from None
        return key, url

    def _check_readable(self, url: str, first: bytes) -> None:
        try:
            with requests.get(
                url,
                headers={"Range": f"bytes=0-{CHECK_BYTES - 1}"},
                allow_redirects=False,
                timeout=CHECK_TIMEOUT,
                stream=True,
            ) as reply:
                status = reply.status_code
                head = reply.raw.read(CHECK_BYTES)
        except (requests.RequestException, OSError):
            raise PlatformUnreachable(UNREACHABLE) from None
        if status not in (200, 206) or head != first:
            raise PlatformError(URL_UNREADABLE)

    def attach(self, key: str, container: str) -> None:
        def change(records: dict[str, dict[str, Any]]) -> None:
            if key in records:
                records[key]["container"] = container

        self._change(change)

    def release(self, key: str) -> None:
        """Deletes a staged object and forgets it; on any failure the record stays for a later sweep."""
        if not STAGED_KEY.fullmatch(key):
            return
        try:
            record = self.records().get(key)
            if record is None:
                return

            def mark(records: dict[str, dict[str, Any]]) -> None:
                if key in records:
                    records[key]["delete_ready"] = True

            self._change(mark)
            client = s3_client(effective_settings(self.vault))
            client.delete_object(Bucket=str(record.get("bucket") or ""), Key=key)
            self._change(lambda records: records.pop(key, None))
        except Exception:
            pass

    def collect(self, finished_containers: Iterable[str]) -> None:
        """Releases every object whose container is finished or that is older than 25 hours."""
        finished = {c for c in finished_containers if c}
        now = self.clock()

        def mark(records: dict[str, dict[str, Any]]) -> None:
            for record in records.values():
                created = record.get("created")
                too_old = not isinstance(created, (int, float)) or now - created > SWEEP_AGE
                if record.get("container") in finished or too_old:
                    record["delete_ready"] = True

        try:
            self._change(mark)
            marked = [key for key, record in self.records().items() if record.get("delete_ready")]
        except Exception:
            return
        for key in marked:
            self.release(key)

    def test(self) -> dict[str, Any]:
        """Stages a small probe file and always removes it again."""
        with tempfile.TemporaryDirectory(prefix="kelo-storage-check-") as folder:
            probe = Path(folder) / "probe.mp4"
            probe.write_bytes(PROBE_TEXT)
            key, _url = self.stage(probe)
            self.release(key)
        return {"ready": True, "message": TEST_PASSED}
