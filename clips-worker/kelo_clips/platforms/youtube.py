"""YouTube: resumable uploads and the read-only status checks.

The person's visibility is what is asked for. A scheduled public post is
uploaded ahead as private with `publishAt`, and YouTube itself makes it public
at that time. A Google Cloud project that has not passed YouTube's API audit
gets every upload stored as private whatever was asked: the receipt then says
`privacy_locked`, with the visibility YouTube applied and what to do.

An upload opens a resumable session on the YouTube API host and sends the
file in 8 MiB pieces. The session answers 308 while it wants more, with the
range it holds so far; the next piece starts right after that range, so a
piece the session took only in part is sent again from where it stopped.
"""

from __future__ import annotations

import re
from collections.abc import Callable, Sequence
from datetime import UTC, datetime, timedelta
from typing import Any

from kelo_clips.core import endpoints
from kelo_clips.core.clock import iso_utc, utc_now
from kelo_clips.platforms import transport
from kelo_clips.platforms.base import Account, CheckResult, Posting, Progress, Receipt, Upload, unavailable
from kelo_clips.platforms.errors import PlatformError, PlatformRefusal

CHUNK = 8 << 20
CHUNK_TIMEOUT = 180.0
VISIBILITIES = ("public", "unlisted", "private")
TITLE_LIMIT = 100  # characters
DESCRIPTION_LIMIT = 5000  # bytes of UTF-8
# videos.insert has its own daily quota bucket: by default 100 calls a day per
# Google Cloud project, renewed at midnight Pacific Time.
DAILY_UPLOADS = 100
VIDEO_ID = re.compile(r"[A-Za-z0-9_-]{11}")
REASON = re.compile(r"[A-Za-z0-9_-]{1,80}")
MAX_CHECKS = 50

INVALID_VISIBILITY = "Invalid YouTube visibility"
NO_SESSION = "YouTube did not return an approved upload session URL."
NO_VIDEO_ID = "YouTube did not return a video ID. Check YouTube Studio before retrying to avoid a duplicate."
NOT_CONFIRMED = "YouTube did not confirm the upload; check YouTube Studio before retrying."
UNREACHABLE = "Could not reach YouTube. Check the connection and try again."
NO_RECEIPT = "No valid YouTube receipt was saved. Check YouTube Studio before trying again."
NOT_RETURNED = (
    "YouTube did not return this video for the current account. It may have been removed or belong to "
    "another account. Check YouTube Studio before retrying."
)
OTHER_CHANNEL = "Reconnect the channel that received this upload to verify its status."
EMPTY_TITLE = "Add a YouTube title before posting."
TITLE_TOO_LONG = "YouTube titles can be up to 100 characters. Shorten the title."
DESCRIPTION_TOO_LONG = "YouTube descriptions can be up to 5,000 bytes. Shorten the description."
PRIVACY_LOCKED = (
    "YouTube kept this video private: uploads from a Google Cloud project that has not passed YouTube's API "
    "audit are restricted to private. Change its visibility in YouTube Studio, and request the audit for your "
    "Google Cloud project (YouTube API Services audit and quota extension form) so later uploads keep the "
    "visibility you choose."
)
# A post is scheduled on YouTube's side only when its time is at least this far off.
SCHEDULE_LEAD = timedelta(minutes=5)
_STRICTNESS = {"public": 0, "unlisted": 1, "private": 2}
_REFUSALS = {
    "uploadLimitExceeded": "This YouTube channel reached its daily upload limit. Try again tomorrow.",
    "quotaExceeded": (
        "Your Google Cloud project used up today's YouTube API quota; it renews at midnight Pacific Time. "
        "Try again then, or request a quota extension for the project."
    ),
    "invalidTitle": TITLE_TOO_LONG,
    "invalidDescription": DESCRIPTION_TOO_LONG,
    "invalidPublishAt": "YouTube did not accept the scheduled time. Choose a later time and post again.",
}
READ_FAILED = (
    "Could not verify this upload. Reconnect YouTube if its access expired, then check again. "
    "The original upload receipt is preserved."
)

_RESULTS = {
    "failed": (
        "YouTube could not publish this video",
        "Check this video in YouTube Studio. Do not upload another copy until you review the result.",
    ),
    "private": (
        "Uploaded · Private",
        "YouTube finished processing. This video is private and does not appear publicly on your channel.",
    ),
    "unlisted": (
        "Uploaded · Unlisted",
        "YouTube finished processing. People with the link can watch; it is not listed publicly on your channel.",
    ),
    "public": ("Published · Public", "YouTube reports this video as processed and public."),
    "processed": ("Uploaded · Visibility unknown", "Processing finished; check visibility in YouTube Studio."),
    "processing": (
        "Uploaded · Processing",
        "YouTube accepted the upload. Processing has not been confirmed complete.",
    ),
}


def clean_title(text: str) -> str:
    """A title YouTube accepts: without the angle brackets it refuses."""
    return text.replace("<", "").replace(">", "")


def rfc3339(moment: datetime) -> str:
    """A moment as YouTube's publishAt wants it: RFC 3339 in UTC."""
    return moment.astimezone(UTC).strftime("%Y-%m-%dT%H:%M:%SZ")


def check_texts(title: str, description: str) -> None:
    """Refuses a title or description YouTube would refuse, in the person's words."""
    if not title.strip():
        raise PlatformError(EMPTY_TITLE)
    if len(title) > TITLE_LIMIT:
        raise PlatformError(TITLE_TOO_LONG)
    if len(description.encode("utf-8")) > DESCRIPTION_LIMIT:
        raise PlatformError(DESCRIPTION_TOO_LONG)


def stricter(applied: str, asked: str) -> bool:
    return applied in _STRICTNESS and asked in _STRICTNESS and _STRICTNESS[applied] > _STRICTNESS[asked]


def _refusal_reason(answer: transport.Answer) -> str:
    error = answer.body.get("error")
    details = error.get("errors") if isinstance(error, dict) else None
    for item in details if isinstance(details, list) else []:
        if isinstance(item, dict) and isinstance(item.get("reason"), str):
            return item["reason"]
    return ""


def _expect_success(answer: transport.Answer) -> dict[str, Any]:
    if not answer.ok and (reason := _refusal_reason(answer)) in _REFUSALS:
        raise PlatformRefusal(_REFUSALS[reason], status=answer.status, code=reason)
    return transport.expect_success(answer)


def watch_url(video_id: str) -> str:
    return f"https://www.youtube.com/watch?v={video_id}"


def _next_offset(range_header: str | None) -> int:
    """Where to continue after a 308: after its Range. A 308 without one means
    the session holds no byte at all, so there is nothing to continue from."""
    match = re.fullmatch(r"\s*bytes\s*=\s*(\d+)\s*-\s*(\d+)\s*", range_header or "")
    return int(match.group(2)) + 1 if match else 0


class YouTubeClient:
    platform = "youtube"

    def __init__(self, now: Callable[[], datetime] = utc_now) -> None:
        self.now = now

    def upload(self, account: Account, upload: Upload, progress: Progress | None = None) -> Receipt:
        if upload.visibility not in VISIBILITIES:
            raise PlatformError(INVALID_VISIBILITY)
        title, description = clean_title(upload.title), clean_title(upload.caption)
        check_texts(title, description)
        status: dict[str, Any] = {"privacyStatus": upload.visibility, "selfDeclaredMadeForKids": False}
        publish_at = upload.publish_at
        if publish_at is not None and upload.visibility == "public" and publish_at > self.now() + SCHEDULE_LEAD:
            status = {**status, "privacyStatus": "private", "publishAt": rfc3339(publish_at)}
        else:
            publish_at = None
        size = upload.path.stat().st_size
        api = endpoints.base("youtube")
        auth = {"Authorization": f"Bearer {account.access_token}"}
        start = transport.call(
            "POST",
            f"{api}/upload/youtube/v3/videos",
            unreachable=UNREACHABLE,
            params={"uploadType": "resumable", "part": "snippet,status"},
            headers={**auth, "X-Upload-Content-Type": "video/mp4", "X-Upload-Content-Length": str(size)},
            json={"snippet": {"title": title, "description": description, "categoryId": "22"}, "status": status},
        )
        _expect_success(start)
        session = start.headers.get("Location") or ""
        if not transport.on_host(session, "youtube"):
            raise PlatformError(NO_SESSION)

        offset = 0
        with upload.path.open("rb") as file:
            while offset < size:
                end = min(offset + CHUNK, size) - 1
                body = transport.FileRange(file, offset, end - offset + 1, size, progress)
                answer = transport.call(
                    "PUT",
                    session,
                    unreachable=NOT_CONFIRMED,
                    timeout=CHUNK_TIMEOUT,
                    data=body,
                    headers={
                        **auth,
                        "Content-Type": "video/mp4",
                        "Content-Length": str(end - offset + 1),
                        "Content-Range": f"bytes {offset}-{end}/{size}",
                    },
                )
                if answer.status == 308:
                    following = _next_offset(answer.headers.get("Range"))
                    if following <= offset:
                        # The session holds nothing new: sending on would never end.
                        raise PlatformError(NOT_CONFIRMED)
                    offset = following
                    continue
                video = _expect_success(answer)
                video_id = video.get("id")
                if not isinstance(video_id, str) or not VIDEO_ID.fullmatch(video_id):
                    raise PlatformError(NO_VIDEO_ID)
                return receipt(video_id, _part(video, "status"), upload.visibility, publish_at)
        raise PlatformError(NOT_CONFIRMED)

    def verify(self, account: Account | None, postings: Sequence[Posting]) -> dict[str, CheckResult]:
        results: dict[str, CheckResult] = {}
        valid: dict[str, str] = {}
        for posting in postings[:MAX_CHECKS]:
            video_id = posting.receipt.get("id")
            if isinstance(video_id, str) and VIDEO_ID.fullmatch(video_id):
                valid[posting.id] = video_id
            else:
                results[posting.id] = unavailable(NO_RECEIPT)
        if not valid:
            return results
        videos = self._read(account, list(dict.fromkeys(valid.values())))
        requested = {p.id: str(p.receipt.get("requested_visibility") or p.visibility) for p in postings}
        locked = {p.id for p in postings if p.receipt.get("privacy_locked") is True}
        for post_id, video_id in valid.items():
            if videos is None:
                results[post_id] = unavailable(READ_FAILED)
            elif video_id not in videos:
                results[post_id] = unavailable(NOT_RETURNED)
            elif account is not None and videos[video_id].get("channelId") != account.get("channel_id"):
                results[post_id] = unavailable(OTHER_CHANNEL)
            else:
                results[post_id] = video_check(videos[video_id]["video"], requested[post_id], post_id in locked)
        return results

    def _read(self, account: Account | None, ids: list[str]) -> dict[str, dict[str, Any]] | None:
        """The videos by id, with their channel; None when they could not be read."""
        if account is None:
            return None
        try:
            answer = transport.call(
                "GET",
                f"{endpoints.base('youtube')}/youtube/v3/videos",
                unreachable=READ_FAILED,
                params={"part": "snippet,status,processingDetails", "id": ",".join(ids), "maxResults": "50"},
                headers={"Authorization": f"Bearer {account.access_token}"},
            )
            items = transport.expect_success(answer).get("items")
        except PlatformError:
            return None
        videos: dict[str, dict[str, Any]] = {}
        for item in items if isinstance(items, list) else []:
            if isinstance(item, dict) and isinstance(item.get("id"), str):
                snippet = item.get("snippet") if isinstance(item.get("snippet"), dict) else {}
                videos[item["id"]] = {"video": item, "channelId": snippet.get("channelId")}
        return videos


def receipt(video_id: str, stored: dict[str, Any], asked: str, publish_at: datetime | None) -> Receipt:
    """What the queue keeps of a finished upload. A post stored stricter than
    asked (or a scheduled one that lost its time) is marked as locked."""
    applied = str(stored.get("privacyStatus") or "")
    expected = "private" if publish_at is not None else asked
    result: Receipt = {
        "id": video_id,
        "url": watch_url(video_id),
        "requested_visibility": asked,
        "visibility": applied,
        "upload_status": str(stored.get("uploadStatus") or ""),
    }
    if publish_at is not None:
        result["publish_at"] = rfc3339(publish_at)
    if stricter(applied, expected) or (publish_at is not None and not stored.get("publishAt")):
        result["privacy_locked"] = True
        result["privacy_note"] = PRIVACY_LOCKED
    return result


def _part(video: dict[str, Any], name: str) -> dict[str, Any]:
    value = video.get(name)
    return value if isinstance(value, dict) else {}


def video_check(video: dict[str, Any], requested: str, locked: bool = False) -> CheckResult:
    """The check result of one video as YouTube reports it."""
    status, processing = _part(video, "status"), _part(video, "processingDetails")
    upload_status = str(status.get("uploadStatus") or "")
    processing_status = str(processing.get("processingStatus") or "")
    visibility = str(status.get("privacyStatus") or "")
    if upload_status in ("failed", "rejected", "deleted") or processing_status in ("failed", "terminated"):
        state = "failed"
    elif upload_status == "processed" or processing_status == "succeeded":
        state = visibility if visibility in VISIBILITIES else "processed"
    else:
        state = "processing"
    label, message = _RESULTS[state]
    result: CheckResult = {
        "checked_at": iso_utc(),
        "verified": True,
        "state": state,
        "label": label,
        "message": message,
        "visibility": visibility,
        "upload_status": upload_status,
        "processing_status": processing_status,
    }
    if state == "failed":
        for reason in (
            status.get("rejectionReason"),
            status.get("failureReason"),
            processing.get("processingFailureReason"),
        ):
            if isinstance(reason, str) and REASON.fullmatch(reason):
                result["reason"] = reason
                break
    scheduled = visibility == "private" and requested == "public" and isinstance(status.get("publishAt"), str)
    if visibility and requested and visibility != requested and not scheduled:
        result["visibility_mismatch"] = True
        result["visibility_note"] = (
            PRIVACY_LOCKED
            if locked and stricter(visibility, requested)
            else f"Requested {requested}; YouTube reports {visibility}. "
            "Review visibility and restrictions in YouTube Studio."
        )
    if isinstance(status.get("publishAt"), str):
        result["publish_at"] = status["publishAt"]
    return result
