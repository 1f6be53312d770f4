"""A YouTube edit is guarded by the entity tag of the part it writes."""

from __future__ import annotations

import pytest

from kelo_clips.performance import video_edits
from kelo_clips.platforms.base import Account
from platform_fake import PlatformFake

VIDEO = "edit0000001"
FORCE_SSL = "https://www.googleapis.com/auth/youtube.force-ssl"


@pytest.fixture
def account(platforms: PlatformFake) -> Account:
    channel = platforms.youtube_channels[0]["id"]
    platforms.youtube_videos[VIDEO] = {
        "id": VIDEO,
        "etag": "etag-1",
        "snippet": {"channelId": channel, "title": "Old title", "description": "Old"},
        "statistics": {"viewCount": "10"},
        "status": {"privacyStatus": "public"},
    }
    token = platforms.issue_token("youtube", channel=channel)
    return Account("youtube", token, {"channel_id": channel, "scope": FORCE_SSL})


@pytest.mark.parametrize("change", ["views", "title in YouTube Studio"])
def test_only_a_change_of_the_snippet_refuses_an_edit(platforms: PlatformFake, account: Account, change: str) -> None:
    platforms.set_mode("youtube_watched")  # every read of statistics counts a view
    saved = video_edits.youtube_video(account, VIDEO)["etag"]
    if change == "views":
        for _ in range(3):
            video_edits.youtube_video(account, VIDEO)
        platforms.youtube_videos[VIDEO]["statistics"]["viewCount"] = "5000"
        edit = video_edits.prepare_edit(account, VIDEO, "New title", "New", saved)
        video_edits.send_edit(edit)
        assert platforms.youtube_videos[VIDEO]["snippet"]["title"] == "New title"
    else:
        platforms.youtube_videos[VIDEO]["etag"] = "etag-2"
        with pytest.raises(Exception, match="^The YouTube video changed after this draft was prepared"):
            video_edits.prepare_edit(account, VIDEO, "New title", "New", saved)
    (first, *_rest) = platforms.requests("www.googleapis.com/youtube/v3/videos", "GET")
    assert first.query_values()["part"] == ["snippet"]
