"""Reading a published YouTube video of the connected channel, and editing
its title and description after a person reviewed the change.

An edit is prepared first: the token must allow editing, and the video
must still carry the entity tag it had when the draft was made, so a video
changed in the meantime (new tags in YouTube Studio, another edit) is
refused before anything is written. The edit then sends the snippet only,
with the entity tag as a precondition: privacy and every other part of the
video cannot change.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Any

from kelo_clips.core import endpoints, errors
from kelo_clips.performance.reading import scopes
from kelo_clips.platforms import transport
from kelo_clips.platforms.base import Account

VIDEO_ID = re.compile(r"[A-Za-z0-9_-]{11}")
EDIT_SCOPES = {"youtube.force-ssl", "youtube"}
KEPT_SNIPPET = ("title", "description", "categoryId", "tags", "defaultLanguage", "defaultAudioLanguage")

CHOOSE_VIDEO = "Choose a valid YouTube video ID from your performance report."
NOT_OF_CHANNEL = "This video does not belong to the connected YouTube channel."
ENABLE_EDITING = "Enable published-video editing in Connected accounts, then approve YouTube access."
VIDEO_CHANGED = "The YouTube video changed after this draft was prepared. Prepare a fresh edit."
UNREACHABLE = "Could not reach YouTube. Check the connection and try again."
NOT_CONFIRMED = "YouTube did not confirm the edit. Check the video in YouTube Studio before trying again."


def _videos_url() -> str:
    return f"{endpoints.base('youtube')}/youtube/v3/videos"


def youtube_video(account: Account, video_id: Any) -> dict[str, Any]:
    """The video resource, when it belongs to the connected channel."""
    if not isinstance(video_id, str) or not VIDEO_ID.fullmatch(video_id):
        raise errors.InvalidRequest(CHOOSE_VIDEO)
    answer = transport.call(
        "GET",
        _videos_url(),
        unreachable=UNREACHABLE,
        # Only the part an edit writes: the entity tag of a read that also
        # returns statistics changes with every view.
        params={"part": "snippet", "id": video_id},
        headers={"Authorization": f"Bearer {account.access_token}"},
    )
    items = transport.expect_success(answer).get("items")
    videos = [i for i in items if isinstance(i, dict)] if isinstance(items, list) else []
    channel = account.get("channel_id")
    snippet = videos[0].get("snippet") if len(videos) == 1 else None
    if not channel or not isinstance(snippet, dict) or snippet.get("channelId") != channel:
        raise errors.InvalidRequest(NOT_OF_CHANNEL)
    return videos[0]


@dataclass(frozen=True)
class PreparedEdit:
    account: Account = field(repr=False)
    video_id: str
    etag: str
    snippet: dict[str, Any]


def prepare_edit(account: Account, video_id: str, title: str, description: str, etag: str) -> PreparedEdit:
    """The edit to send, or a refusal before any write."""
    if not EDIT_SCOPES & scopes(account.record):
        raise errors.InvalidRequest(ENABLE_EDITING)
    video = youtube_video(account, video_id)
    if not etag or video.get("etag") != etag:
        raise errors.Conflict(VIDEO_CHANGED)
    current = video["snippet"]
    snippet = {name: current[name] for name in KEPT_SNIPPET if name in current}
    snippet.update(title=title, description=description)
    return PreparedEdit(account, video_id, etag, snippet)


def send_edit(edit: PreparedEdit) -> dict[str, Any]:
    """Writes the snippet; the platform's answer, or a PlatformError."""
    answer = transport.call(
        "PUT",
        _videos_url(),
        unreachable=NOT_CONFIRMED,
        params={"part": "snippet"},
        headers={"Authorization": f"Bearer {edit.account.access_token}", "If-Match": edit.etag},
        json={"id": edit.video_id, "snippet": edit.snippet},
    )
    return transport.expect_success(answer)
