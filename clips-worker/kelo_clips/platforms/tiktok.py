"""TikTok direct posts: creator options, an upload session, chunks in order, status.

The file goes in 10 MiB chunks; the last chunk takes whatever is left, so it
can be almost twice that size, and a file under 10 MiB is one chunk. That
keeps to TikTok's transfer rules: chunks of 5 to 64 MB, a last chunk of up to
128 MB, a file under 5 MB sent whole, at most 1,000 chunks (4 GB at most).

What is posted is what the person chose in the review: a privacy level
among those creator info offers (an app TikTok has not audited gets only
SELF_ONLY, and only on a private account), who may comment, duet and stitch
(a setting the creator turned off in TikTok stays off), the commercial
content disclosure, and a caption of up to 2,200 UTF-16 code units.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

from kelo_clips.core import endpoints
from kelo_clips.media import tools as media_tools
from kelo_clips.platforms import transport
from kelo_clips.platforms.base import (
    Account,
    CheckResult,
    Posting,
    Probe,
    Progress,
    Receipt,
    TikTokSettings,
    Upload,
    media_facts,
)
from kelo_clips.platforms.destination import MAX_CHECKS, checked, destination_unavailable
from kelo_clips.platforms.errors import PlatformError, PlatformRefusal

CHUNK = 10 << 20
MAX_VIDEO_BYTES = 4 << 30
CHUNK_TIMEOUT = 180.0
# A caption is measured the way TikTok measures it: in UTF-16 code units.
CAPTION_LIMIT = 2200
PRIVACY_LEVELS = ("PUBLIC_TO_EVERYONE", "MUTUAL_FOLLOW_FRIENDS", "FOLLOWER_OF_CREATOR", "SELF_ONLY")
# The words TikTok's own app uses for each privacy level.
PRIVACY_LABELS = {
    "PUBLIC_TO_EVERYONE": "Everyone",
    "MUTUAL_FOLLOW_FRIENDS": "Friends",
    "FOLLOWER_OF_CREATOR": "Followers",
    "SELF_ONLY": "Only me",
}
PRIVATE_LEVEL = "SELF_ONLY"
INTERACTIONS = ("comment", "duet", "stitch")

# The sentences shown next to the publish button, by what the post promotes.
MUSIC_CONSENT = "By posting, you agree to TikTok's Music Usage Confirmation."
BRANDED_CONSENT = "By posting, you agree to TikTok's Branded Content Policy and Music Usage Confirmation."
CONSENT = {
    "none": MUSIC_CONSENT,
    "your_brand": MUSIC_CONSENT,
    "branded_content": BRANDED_CONSENT,
    "both": BRANDED_CONSENT,
}
# The label TikTok puts on a post that promotes something.
COMMERCIAL_LABELS = {
    "your_brand": "Your video will be labeled as 'Promotional content'.",
    "branded_content": "Your video will be labeled as 'Paid partnership'.",
    "both": "Your video will be labeled as 'Paid partnership'.",
}
NO_DISCLOSURE_CHOICE = "You need to indicate if your content promotes yourself, a third party, or both."
BRANDED_PRIVATE = "Branded content visibility cannot be set to private."
UPLOAD_HOSTS = ("tiktok_upload", "tiktok_upload_us")

INVALID_PRIVACY = "Invalid TikTok privacy choice."
UNAUDITED = (
    'TikTok offers only "Only me" for this account because the TikTok app you connected has not passed '
    "TikTok's audit yet. Choose Only me (the account must also be private), or have the app audited by TikTok "
    "to post publicly."
)
CAPTION_TOO_LONG = "TikTok captions can be up to 2,200 characters. Shorten the caption."
TOO_LARGE = "TikTok accepts videos of up to 4 GB. Export a smaller file and post again."
NO_MUSIC_CONSENT = "Confirm TikTok's Music Usage Confirmation in the review before posting."
# TikTok's refusals of a post, by its error code.
INIT_REFUSALS = {
    "unaudited_client_can_only_post_to_private_accounts": (
        'TikTok accepts posts from this app only as "Only me" on a private account until TikTok audits the '
        "app. Make the TikTok account private and choose Only me, or have the app audited."
    ),
    "privacy_level_option_mismatch": "TikTok did not accept the chosen privacy. Review the post and choose again.",
    "spam_risk_too_many_posts": "This TikTok account reached its daily posting limit. Try again tomorrow.",
    "spam_risk_too_many_pending_share": "This TikTok account reached its daily posting limit. Try again tomorrow.",
    "reached_active_user_cap": (
        "This TikTok app reached its daily limit of posting accounts. Try again tomorrow, or have the app audited."
    ),
    "spam_risk_user_banned_from_posting": (
        "TikTok does not allow this account to post right now. Check the account in TikTok."
    ),
}
NO_CONSTRAINTS = "TikTok creator info did not provide valid video constraints."
UNTRUSTED_UPLOAD = "TikTok did not return a trusted upload endpoint."
INTERRUPTED = "TikTok upload was interrupted. Inspect TikTok account before retry."
UNREACHABLE = "Could not reach TikTok. Check the connection and try again."
SUBMITTED = "submitted for TikTok processing"


def probe_file(path: Path) -> dict:
    try:
        return media_tools.probe(path)
    except media_tools.MediaToolError:
        return {}


def chunks(size: int) -> list[tuple[int, int]]:
    """(first byte, length) of each chunk of a file of `size` bytes."""
    count = max(1, size // CHUNK)
    pieces = [(i * CHUNK, CHUNK) for i in range(count - 1)]
    start = (count - 1) * CHUNK
    return [*pieces, (start, size - start)]


def seconds_text(value: float) -> str:
    """A number of seconds in its shortest decimal form (60, 59.5)."""
    return str(int(value)) if float(value).is_integer() else repr(float(value))


def utf16_length(text: str) -> int:
    """The length of a text in UTF-16 code units (a character outside the
    basic plane counts twice)."""
    return len(text.encode("utf-16-le")) // 2


def commercial_case(your_brand: bool, branded_content: bool) -> str:
    """The key of CONSENT and COMMERCIAL_LABELS for a disclosure."""
    if your_brand and branded_content:
        return "both"
    if branded_content:
        return "branded_content"
    return "your_brand" if your_brand else "none"


def interaction_defaults(options: Mapping[str, Any]) -> dict[str, dict[str, bool]]:
    """Which interaction settings the creator's own TikTok settings turn off:
    {"comment": {"disabled": bool}, "duet": {...}, "stitch": {...}}."""
    return {name: {"disabled": options.get(f"{name}_disabled") is True} for name in INTERACTIONS}


def _accepted(answer: transport.Answer) -> dict[str, Any]:
    """A post's initialisation answer, or TikTok's refusal in words."""
    error = answer.body.get("error")
    code = error.get("code") if isinstance(error, Mapping) else None
    if isinstance(code, str) and code in INIT_REFUSALS:
        raise PlatformRefusal(INIT_REFUSALS[code], status=answer.status, code=code)
    return transport.expect_success(answer)


def creator_options(account: Account) -> dict[str, Any]:
    """TikTok's creator information: creator_username, privacy_level_options, max_video_post_duration_sec."""
    answer = transport.call(
        "POST",
        f"{endpoints.base('tiktok_api')}/v2/post/publish/creator_info/query/",
        unreachable=UNREACHABLE,
        headers={"Authorization": f"Bearer {account.access_token}", "Content-Type": "application/json; charset=UTF-8"},
        json={},
    )
    data = transport.expect_success(answer).get("data")
    return data if isinstance(data, dict) else {}


class TikTokClient:
    platform = "tiktok"

    def __init__(self, probe: Probe = probe_file) -> None:
        self.probe = probe

    def upload(self, account: Account, upload: Upload, progress: Progress | None = None) -> Receipt:
        privacy = upload.visibility
        if privacy not in PRIVACY_LEVELS:
            raise PlatformError(INVALID_PRIVACY)
        # A posting queued before the review asked for TikTok's settings is
        # sent as it was confirmed then: nothing allowed, nothing disclosed.
        settings = upload.tiktok or TikTokSettings(music_confirmed=True)
        if not settings.music_confirmed:
            raise PlatformError(NO_MUSIC_CONSENT)
        if settings.branded_content and privacy == PRIVATE_LEVEL:
            raise PlatformError(BRANDED_PRIVATE)
        if utf16_length(upload.title) > CAPTION_LIMIT:
            raise PlatformError(CAPTION_TOO_LONG)
        options = creator_options(account)
        offered = [str(o) for o in options.get("privacy_level_options") or [] if isinstance(o, str)]
        if privacy not in offered:
            if offered == [PRIVATE_LEVEL]:
                raise PlatformError(UNAUDITED)
            raise PlatformError("This account did not offer the selected privacy option: " + ", ".join(offered))
        maximum = options.get("max_video_post_duration_sec")
        if isinstance(maximum, bool) or not isinstance(maximum, (int, float)) or maximum < 1:
            raise PlatformError(NO_CONSTRAINTS)
        duration, _width, _height = media_facts(self.probe(upload.path))
        if duration > maximum + 0.5:
            raise PlatformError(
                f"The TikTok account permits only {seconds_text(maximum)}-second videos. Choose a shorter clip."
            )

        size = upload.path.stat().st_size
        if size > MAX_VIDEO_BYTES:
            raise PlatformError(TOO_LARGE)
        pieces = chunks(size)
        # A setting the creator turned off in TikTok stays off whatever was chosen.
        locked = interaction_defaults(options)
        allowed = {"comment": settings.allow_comment, "duet": settings.allow_duet, "stitch": settings.allow_stitch}
        post_info: dict[str, Any] = {
            "title": upload.title,
            "privacy_level": privacy,
            **{f"disable_{name}": locked[name]["disabled"] or not allowed[name] for name in INTERACTIONS},
            "brand_content_toggle": settings.branded_content,
            "brand_organic_toggle": settings.your_brand,
        }
        if upload.cover_ms is not None:
            post_info["video_cover_timestamp_ms"] = max(0, int(upload.cover_ms))
        auth = {"Authorization": f"Bearer {account.access_token}"}
        init = _accepted(
            transport.call(
                "POST",
                f"{endpoints.base('tiktok_api')}/v2/post/publish/video/init/",
                unreachable=UNREACHABLE,
                headers={**auth, "Content-Type": "application/json; charset=UTF-8"},
                json={
                    "post_info": post_info,
                    "source_info": {
                        "source": "FILE_UPLOAD",
                        "video_size": size,
                        "chunk_size": min(size, CHUNK),
                        "total_chunk_count": len(pieces),
                    },
                },
            )
        )
        data = init.get("data") if isinstance(init.get("data"), dict) else {}
        upload_url, publish_id = data.get("upload_url"), data.get("publish_id")
        if not isinstance(upload_url, str) or not any(transport.on_host(upload_url, host) for host in UPLOAD_HOSTS):
            raise PlatformError(UNTRUSTED_UPLOAD)

        with upload.path.open("rb") as file:
            for start, length in pieces:
                end = start + length - 1
                answer = transport.call(
                    "PUT",
                    upload_url,
                    unreachable=INTERRUPTED,
                    timeout=CHUNK_TIMEOUT,
                    data=transport.FileRange(file, start, length, size, progress),
                    headers={
                        "Content-Type": "video/mp4",
                        "Content-Length": str(length),
                        "Content-Range": f"bytes {start}-{end}/{size}",
                    },
                )
                if not answer.ok:
                    raise PlatformError(
                        f"TikTok upload failed, HTTP {answer.status}. Inspect TikTok account before retry."
                    )
        return {
            "publish_id": str(publish_id or ""),
            "status": SUBMITTED,
            "privacy": privacy,
            "account_id": account.get("open_id"),
        }

    def verify(self, account: Account | None, postings: Sequence[Posting]) -> dict[str, CheckResult]:
        results: dict[str, CheckResult] = {}
        for posting in postings[:MAX_CHECKS]:
            publish_id = posting.receipt.get("publish_id")
            if not isinstance(publish_id, str) or not publish_id:
                continue
            if account is None or posting.receipt.get("account_id") != account.get("open_id"):
                results[posting.id] = destination_unavailable()
                continue
            try:
                body = transport.expect_success(
                    transport.call(
                        "POST",
                        f"{endpoints.base('tiktok_api')}/v2/post/publish/status/fetch/",
                        unreachable=UNREACHABLE,
                        headers={
                            "Authorization": f"Bearer {account.access_token}",
                            "Content-Type": "application/json; charset=UTF-8",
                        },
                        json={"publish_id": publish_id},
                    )
                )
            except PlatformError:
                results[posting.id] = destination_unavailable()
                continue
            data = body.get("data") if isinstance(body.get("data"), dict) else {}
            status = data.get("status")
            state = {"PUBLISH_COMPLETE": "published", "FAILED": "failed"}.get(str(status), "processing")
            results[posting.id] = checked(state)
        return results
