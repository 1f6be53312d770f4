"""Facebook Page Reels: start an upload session, send the file, finish it.

A Reel is 3 to 90 seconds, vertical 9:16 at 540 × 960 or more; a Page may
publish 30 Reels through the API in a moving 24 hours. The Page token never
ends on a timer: when a call answers that it is invalid (code 190), the
connection is marked as needing a new sign-in.
"""

from __future__ import annotations

from collections.abc import Sequence
from pathlib import Path

from kelo_clips.core import endpoints
from kelo_clips.media import tools as media_tools
from kelo_clips.platforms import graph, transport
from kelo_clips.platforms.base import Account, CheckResult, Posting, Probe, Progress, Receipt, Upload, media_facts
from kelo_clips.platforms.destination import MAX_CHECKS, checked, destination_unavailable
from kelo_clips.platforms.errors import PlatformError, PlatformRefusal

UPLOAD_TIMEOUT = 300.0
MIN_SECONDS = 3
MAX_SECONDS = 90
DAILY_REELS = 30  # Reels a Page may publish through the API in 24 hours
TITLE_LIMIT = 100
DESCRIPTION_LIMIT = 2200

BAD_DURATION = "Choose a Facebook Reel between 3 and 90 seconds."
DAILY_LIMIT = (
    "Facebook is not taking more posts from this app for now: a Page may publish 30 Reels through apps "
    "in 24 hours. Try again later."
)
INVALID_TOKEN = 190
RATE_LIMIT_CODES = {4, 17, 32, 613}
BAD_SHAPE = "Facebook Reels need a vertical 9:16 clip at 540 × 960 or higher."
UNTRUSTED_UPLOAD = "Facebook did not return a trusted upload endpoint."
UPLOAD_NOT_CONFIRMED = "Facebook did not confirm the file upload. Check the Page before retrying."
NOT_SUBMITTED = "Facebook did not confirm submission. Check the Page before retrying."
UNREACHABLE = "Could not reach Facebook. Check the connection and try again."
NO_PAGE = "Choose the Facebook Page you want KELO to publish to."
SUBMITTED = "submitted for Facebook processing"


def probe_file(path: Path) -> dict:
    try:
        return media_tools.probe(path)
    except media_tools.MediaToolError:
        return {}


def check_reel_shape(duration: float, width: int, height: int) -> None:
    if not MIN_SECONDS <= duration <= MAX_SECONDS:
        raise PlatformError(BAD_DURATION)
    if width < 540 or height < 960 or abs(width / height - 9 / 16) > 0.02:
        raise PlatformError(BAD_SHAPE)


def expect_success(account: Account, answer: transport.Answer) -> dict:
    """The answer's object; a token the Page no longer accepts marks the
    connection for a new sign-in."""
    code, _subcode = transport.error_codes(answer.body)
    number = transport.whole_number(code)
    if number == INVALID_TOKEN:
        raise account.rejected()
    if number in RATE_LIMIT_CODES:
        raise PlatformRefusal(DAILY_LIMIT, status=answer.status, code=number)
    return transport.expect_success(answer)


class FacebookClient:
    platform = "facebook"

    def __init__(self, probe: Probe = probe_file) -> None:
        self.probe = probe

    def _graph(self, path: str) -> str:
        return f"{endpoints.base('facebook_graph')}/{graph.version('facebook')}/{path}"

    def upload(self, account: Account, upload: Upload, progress: Progress | None = None) -> Receipt:
        check_reel_shape(*media_facts(self.probe(upload.path)))
        page_id = account.get("page_id")
        if not transport.digits(page_id):
            raise PlatformError(NO_PAGE)
        reels = self._graph(f"{page_id}/video_reels")
        started = expect_success(
            account,
            transport.call(
                "POST",
                reels,
                unreachable=UNREACHABLE,
                data={"upload_phase": "start", "access_token": account.access_token},
            ),
        )
        video_id, upload_url = started.get("video_id"), started.get("upload_url")
        if not transport.digits(video_id) or not isinstance(upload_url, str):
            raise PlatformError(UNTRUSTED_UPLOAD)
        if not transport.on_host(upload_url, "facebook_upload"):
            raise PlatformError(UNTRUSTED_UPLOAD)

        size = upload.path.stat().st_size
        with upload.path.open("rb") as file:
            sent = transport.call(
                "POST",
                upload_url,
                unreachable=UPLOAD_NOT_CONFIRMED,
                timeout=UPLOAD_TIMEOUT,
                data=transport.FileRange(file, 0, size, size, progress),
                headers={
                    "Authorization": f"OAuth {account.access_token}",
                    "offset": "0",
                    "file_size": str(size),
                    "Content-Type": "application/octet-stream",
                },
            )
        if transport.whole_number(transport.error_codes(sent.body)[0]) == INVALID_TOKEN:
            raise account.rejected()
        if not sent.ok or sent.body.get("success") is not True:
            raise PlatformError(UPLOAD_NOT_CONFIRMED)

        finished = expect_success(
            account,
            transport.call(
                "POST",
                reels,
                unreachable=NOT_SUBMITTED,
                data={
                    "upload_phase": "finish",
                    "video_id": video_id,
                    "video_state": "PUBLISHED",
                    "title": upload.title[:TITLE_LIMIT],
                    "description": upload.caption[:DESCRIPTION_LIMIT],
                    "access_token": account.access_token,
                },
            ),
        )
        if finished.get("success") is not True:
            raise PlatformError(NOT_SUBMITTED)
        return {"id": video_id, "status": SUBMITTED, "page": account.name, "page_id": page_id}

    def verify(self, account: Account | None, postings: Sequence[Posting]) -> dict[str, CheckResult]:
        results: dict[str, CheckResult] = {}
        for posting in postings[:MAX_CHECKS]:
            video_id = posting.receipt.get("id")
            if not transport.digits(video_id):
                continue
            if account is None or posting.receipt.get("page_id") != account.get("page_id"):
                results[posting.id] = destination_unavailable()
                continue
            try:
                body = transport.expect_success(
                    transport.call(
                        "GET",
                        self._graph(str(video_id)),
                        unreachable=UNREACHABLE,
                        params={"fields": "status,published", "access_token": account.access_token},
                    )
                )
            except PlatformError:
                results[posting.id] = destination_unavailable()
                continue
            status = body.get("status") if isinstance(body.get("status"), dict) else {}
            video_status = status.get("video_status")
            if video_status == "error":
                state = "failed"
            elif body.get("published") is True and video_status == "ready":
                state = "published"
            else:
                state = "processing"
            results[posting.id] = checked(state)
        return results
