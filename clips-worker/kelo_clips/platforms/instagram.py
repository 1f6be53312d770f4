"""Instagram Reels: a media container made from a staged video, then published.

Instagram fetches the video itself from a signed address of the temporary
storage. Posting makes the container and returns; the queue's maintenance
later reads the container's state and publishes it once it is finished.
"""

from __future__ import annotations

import re
import time
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any

from kelo_clips.core import endpoints
from kelo_clips.core.clock import iso_utc
from kelo_clips.media import tools as media_tools
from kelo_clips.platforms import graph, transport
from kelo_clips.platforms.base import Account, CheckResult, Posting, Probe, Progress, Receipt, Upload, media_facts
from kelo_clips.platforms.destination import MAX_CHECKS, checked, destination_unavailable
from kelo_clips.platforms.errors import PlatformError, PlatformRefusal
from kelo_clips.platforms.instagram_storage import Staging, configured, effective_settings

BASIC = "instagram_business_basic"
PUBLISH = "instagram_business_content_publish"
CAPTION_LIMIT = 2200
# Reels published through the API: length, file size and frame shape.
MIN_SECONDS = 3
MAX_SECONDS = 15 * 60
MAX_BYTES = 300 << 20
MIN_WIDTH, MIN_HEIGHT = 540, 960

NO_ACCOUNT_ID = "Reconnect Instagram to obtain a professional account ID."
NO_PUBLISH_PERMISSION = "Reconnect Instagram and approve content publishing permission."
NO_CONTAINER = "Instagram did not return a media container. Check the account before retrying."
INTERRUPTED = "Instagram submission was interrupted. Check the account before retrying. Your local clip is preserved."
OTHER_ACCOUNT = "Reconnect the Instagram account that received this upload."
NO_CONTAINER_RECEIPT = "No valid Instagram container receipt was saved."
NOT_PUBLISHED = "Instagram did not confirm publication. Check your account before trying again."
UNREACHABLE = "Could not reach Instagram. Check the connection and try again."

DOWNLOAD_FAILED = "Instagram could not download the temporary video. Run Test posting setup to verify storage access."
FORMAT_REJECTED = (
    "Instagram rejected the video format or duration. Re-render a vertical MP4 and try a fresh post after review."
)
NOT_PROCESSED = "Instagram could not process this Reel. Run Test posting setup, then review the clip."
BAD_DURATION = "Choose an Instagram Reel between 3 seconds and 15 minutes."
TOO_LARGE = "Instagram accepts Reels of up to 300 MB. Export a smaller file and post again."

# A container that failed names the reason in its status as a subcode.
EXPIRED = "Instagram discarded this Reel because it was not published within 24 hours. Post it again after review."
_SUBCODE_MESSAGES = {
    2207001: "Instagram had a server error while processing this Reel. Try posting it again.",
    2207003: "Instagram took too long to download the temporary video. Try posting it again.",
    2207004: FORMAT_REJECTED,
    2207005: FORMAT_REJECTED,
    2207006: "Instagram could not find the media for this Reel. Post it again after review.",
    2207008: "Instagram's container for this Reel expired. Post it again after review.",
    2207009: "Instagram does not accept this Reel's aspect ratio. Re-render a vertical 9:16 clip and post it again.",
    2207010: "The Instagram caption is too long. Shorten it and post again.",
    2207020: "Instagram's container for this Reel expired. Post it again after review.",
    2207023: FORMAT_REJECTED,
    2207026: FORMAT_REJECTED,
    2207032: "Instagram could not create this Reel. Try posting it again.",
    2207042: "This Instagram account reached its daily publishing limit. Try again tomorrow.",
    2207050: "Instagram reports this account as restricted or inactive. Open Instagram to check the account.",
    2207051: "Instagram blocked this post to protect its community. Open Instagram to check the account.",
    2207052: DOWNLOAD_FAILED,
    2207053: "Instagram had an unknown upload error. Try posting it again.",
    2207057: "The Reel's cover frame is outside the video. Choose another cover and post again.",
}

INVALID_TOKEN = 190
_CODE_MESSAGES = {
    190: "Instagram sign-in expired or was rejected. Reconnect Instagram.",
    10: "Instagram publishing permission is missing. Check app access and reconnect.",
    200: "Instagram publishing permission is missing. Check app access and reconnect.",
    4: "Instagram rate limit reached. Wait before posting again.",
}
OTHER_REFUSAL = "Instagram could not complete this step. Run Test posting setup in Instagram App settings."

READY = "Instagram sign-in verified."
READY_WITHOUT_HOSTING = "Instagram sign-in works, but video upload hosting is not configured. No Reel can be sent yet."
NOT_CONNECTED = "Connect your Instagram professional account before publishing."
READINESS_PERMISSIONS = "Reconnect Instagram and approve profile and content publishing permission."
REJECTED_SIGN_IN = "Instagram rejected the saved sign-in (code 190). Reconnect Instagram before publishing."
NOT_VERIFIED_REFUSED = "Instagram could not verify this account. Reconnect and review its publishing permissions."
NOT_VERIFIED = "Instagram could not verify this account. Reconnect Instagram and check again."
SETUP_MESSAGE = (
    "Open Instagram App settings → Temporary video storage and save your R2 bucket credentials. "
    "Your clips stay saved until setup is complete."
)


def refusal(answer: transport.Answer) -> PlatformRefusal:
    """An Instagram refusal, its sentence chosen by the platform's error code."""
    code, subcode = transport.error_codes(answer.body)
    number = transport.whole_number(code)
    message = _CODE_MESSAGES.get(number, OTHER_REFUSAL) if number is not None else OTHER_REFUSAL
    if number is not None:
        message += f" Code {number}."
    if subcode is not None:
        message += f" Subcode {subcode}."
    return PlatformRefusal(message, status=answer.status, code=number, subcode=subcode)


def expect_success(answer: transport.Answer, account: Account | None = None) -> dict[str, Any]:
    """The answer's object. With the account it was made for, a token
    Instagram calls invalid marks the connection for a new sign-in."""
    error = answer.body.get("error")
    if not answer.ok or (isinstance(error, dict) and error):
        refused = refusal(answer)
        if account is not None and refused.code == INVALID_TOKEN:
            raise account.rejected()
        raise refused
    return answer.body


def permissions(record: Any) -> list[str]:
    scope = record.get("scope") if hasattr(record, "get") else None
    if isinstance(scope, list):
        return [str(s).strip() for s in scope if str(s).strip()]
    if isinstance(scope, str):
        return [s.strip() for s in scope.replace(" ", ",").split(",") if s.strip()]
    return []


def status_subcode(status_text: str) -> int | None:
    """The error subcode a failed container's status carries ("2207026" or
    "Error: ... 2207026"), or None."""
    match = re.search(r"\b(2207\d{3})\b", status_text)
    return int(match.group(1)) if match else None


def error_sentence(status_code: str, subcode: int | None) -> str:
    """The sentence for a container that did not finish, by its status code
    (ERROR, EXPIRED) and the subcode its status names."""
    if status_code == "EXPIRED":
        return EXPIRED
    if subcode is not None:
        return _SUBCODE_MESSAGES.get(subcode, NOT_PROCESSED)
    return NOT_PROCESSED


def container_message(status_code: str, status_text: str) -> str:
    return error_sentence(status_code, status_subcode(status_text))


def probe_file(path: Path) -> dict:
    try:
        return media_tools.probe(path)
    except media_tools.MediaToolError:
        return {}


class InstagramClient:
    platform = "instagram"

    def __init__(self, staging: Staging, clock: Callable[[], float] = time.time, probe: Probe = probe_file) -> None:
        self.staging = staging
        self.clock = clock
        self.probe = probe

    def check_reel(self, path: Path) -> None:
        """Refuses a file Instagram would refuse as a Reel; a length that
        cannot be read is left for Instagram to judge."""
        if path.stat().st_size > MAX_BYTES:
            raise PlatformError(TOO_LARGE)
        duration, _width, _height = media_facts(self.probe(path))
        if duration > 0 and not MIN_SECONDS <= duration <= MAX_SECONDS:
            raise PlatformError(BAD_DURATION)

    def _graph(self, path: str) -> str:
        return f"{endpoints.base('instagram_graph')}/{graph.version('instagram')}/{path}"

    def upload(self, account: Account, upload: Upload, progress: Progress | None = None) -> Receipt:
        user_id = account.get("user_id")
        if not transport.digits(user_id):
            raise PlatformError(NO_ACCOUNT_ID)
        granted = permissions(account.record)
        if granted and PUBLISH not in granted:
            raise PlatformError(NO_PUBLISH_PERMISSION)
        self.check_reel(upload.path)
        url = self._graph(f"{user_id}/media")
        key, video_url = self.staging.stage(upload.path, progress)
        form = {
            "media_type": "REELS",
            "video_url": video_url,
            "caption": upload.caption[:CAPTION_LIMIT],
            "access_token": account.access_token,
        }
        if upload.cover_ms is not None:
            form["thumb_offset"] = str(max(0, int(upload.cover_ms)))
        # Without an answer Instagram may still hold the container: the staged
        # file then stays until the sweep removes it.
        answer = transport.call("POST", url, unreachable=INTERRUPTED, data=form)
        try:
            container = expect_success(answer, account).get("id")
        except PlatformRefusal:
            self.staging.release(key)
            raise
        if not transport.digits(container):
            raise PlatformError(NO_CONTAINER)
        self.staging.attach(key, container)
        return {
            "container_id": container,
            "account_id": user_id,
            "status": "processing",
            "created_at": int(self.clock()),
        }

    def _same_account(self, account: Account, receipt: dict[str, Any]) -> str:
        user_id = account.get("user_id")
        if not user_id or receipt.get("account_id") != user_id:
            raise PlatformError(OTHER_ACCOUNT)
        container = receipt.get("container_id")
        if not transport.digits(container):
            raise PlatformError(NO_CONTAINER_RECEIPT)
        return str(container)

    def container_state(self, account: Account, receipt: dict[str, Any]) -> dict[str, str]:
        """The container's state (the platform's status code) and a message for the user."""
        container = self._same_account(account, receipt)
        answer = transport.call(
            "GET",
            self._graph(container),
            unreachable=UNREACHABLE,
            params={"fields": "status_code,status", "access_token": account.access_token},
        )
        body = expect_success(answer)
        return {
            "state": str(body.get("status_code") or ""),
            "message": container_message(str(body.get("status_code") or ""), str(body.get("status") or "")),
        }

    def publish(self, account: Account, receipt: dict[str, Any]) -> Receipt:
        container = self._same_account(account, receipt)
        answer = transport.call(
            "POST",
            self._graph(f"{receipt['account_id']}/media_publish"),
            unreachable=NOT_PUBLISHED,
            data={"creation_id": container, "access_token": account.access_token},
        )
        media_id = expect_success(answer, account).get("id")
        if not transport.digits(media_id):
            raise PlatformError(NOT_PUBLISHED)
        return {**receipt, "id": media_id, "status": "published"}

    def readiness(self, account: Account | None) -> dict[str, Any]:
        hosting = configured(effective_settings(self.staging.vault))
        result: dict[str, Any] = {"checked_at": iso_utc(), "hosting_ready": hosting, "verified": False, "ready": False}
        if not hosting:
            result["setup_message"] = SETUP_MESSAGE
        if account is None:
            return {**result, "message": NOT_CONNECTED}
        granted = permissions(account.record)
        if granted and not {BASIC, PUBLISH} <= set(granted):
            return {**result, "message": READINESS_PERMISSIONS}
        try:
            answer = transport.call(
                "GET",
                self._graph(account.get("user_id")),
                unreachable=NOT_VERIFIED,
                params={"fields": "id,username", "access_token": account.access_token},
            )
            body = expect_success(answer)
        except PlatformRefusal as refused:
            return {**result, "message": REJECTED_SIGN_IN if refused.code == 190 else NOT_VERIFIED_REFUSED}
        except PlatformError:
            return {**result, "message": NOT_VERIFIED}
        if not body.get("id") or not body.get("username"):
            return {**result, "message": NOT_VERIFIED}
        return {
            **result,
            "verified": True,
            "ready": hosting,
            "account": str(body["username"])[:160],
            "message": READY if hosting else READY_WITHOUT_HOSTING,
        }

    def verify(self, account: Account | None, postings: Sequence[Posting]) -> dict[str, CheckResult]:
        results: dict[str, CheckResult] = {}
        for posting in postings[:MAX_CHECKS]:
            receipt = posting.receipt
            media_id = receipt.get("id")
            if receipt.get("status") != "published" or not transport.digits(media_id):
                continue
            if account is None or receipt.get("account_id") != account.get("user_id"):
                results[posting.id] = destination_unavailable()
                continue
            try:
                answer = transport.call(
                    "GET",
                    self._graph(str(media_id)),
                    unreachable=UNREACHABLE,
                    params={"fields": "id,permalink", "access_token": account.access_token},
                )
                body = expect_success(answer)
            except PlatformError:
                results[posting.id] = destination_unavailable()
                continue
            results[posting.id] = checked("published" if body.get("id") == media_id else "processing")
        return results
