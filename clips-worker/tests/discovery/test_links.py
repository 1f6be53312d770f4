"""Canonical links: every spelling of one video gives one link; the rest is refused."""

from __future__ import annotations

import pytest

from kelo_clips.discovery.links import (
    INVALID_LINK,
    PASTE_LINK,
    UNSUPPORTED,
    USE_HTTPS,
    LinkRefused,
    canonical_link,
)

WATCH = "https://www.youtube.com/watch?v=dQw4w9WgXcQ"


@pytest.mark.parametrize(
    "link,canonical",
    [
        ("https://youtu.be/dQw4w9WgXcQ", WATCH),
        ("https://youtu.be/dQw4w9WgXcQ?t=42", WATCH),
        ("https://www.youtube.com/watch?feature=share&v=dQw4w9WgXcQ&list=PL0123456789", WATCH),
        ("https://m.youtube.com/watch?v=dQw4w9WgXcQ", WATCH),
        ("https://YouTube.com:443/shorts/dQw4w9WgXcQ/", WATCH),
        ("  https://www.youtube.com/live/dQw4w9WgXcQ  ", WATCH),
        ("https://clips.twitch.tv/FunnyClipSlug-abc_12", "https://clips.twitch.tv/FunnyClipSlug-abc_12"),
        ("https://www.twitch.tv/somechannel/clip/FunnyClipSlug", "https://clips.twitch.tv/FunnyClipSlug"),
        ("https://twitch.tv/videos/2045678901", "https://www.twitch.tv/videos/2045678901"),
        (
            "https://archive.org/details/night_of_the_living_dead/",
            "https://archive.org/details/night_of_the_living_dead",
        ),
        ("https://www.archive.org/details/Plan.9-From_Outer", "https://archive.org/details/Plan.9-From_Outer"),
    ],
)
def test_spellings_of_one_video_give_its_canonical_link(link: str, canonical: str) -> None:
    assert canonical_link(link) == canonical


@pytest.mark.parametrize(
    "link,message",
    [
        ("", PASTE_LINK),
        (None, PASTE_LINK),
        ("https://youtu.be/" + "a" * 2040, PASTE_LINK),
        ("https://[::1/watch", INVALID_LINK),
        ("https://:443/watch?v=dQw4w9WgXcQ", INVALID_LINK),
        ("http://www.youtube.com/watch?v=dQw4w9WgXcQ", USE_HTTPS),
        ("https://user:secret@www.youtube.com/watch?v=dQw4w9WgXcQ", USE_HTTPS),
        ("https://www.youtube.com:8443/watch?v=dQw4w9WgXcQ", USE_HTTPS),
        ("https://www.youtube.com/playlist?list=PL0123456789abcdef", UNSUPPORTED),
        ("https://www.youtube.com/@somechannel", UNSUPPORTED),
        ("https://www.youtube.com/channel/UC0123456789abcdefghijk", UNSUPPORTED),
        ("https://www.youtube.com/watch?v=dQw4w9WgXc", UNSUPPORTED),
        ("https://www.youtube.com/shorts/dQw4w9WgXcQ/extra", UNSUPPORTED),
        ("https://www.twitch.tv/somechannel", UNSUPPORTED),
        ("https://clips.twitch.tv/short", UNSUPPORTED),
        ("https://www.twitch.tv/videos/12ab", UNSUPPORTED),
        ("https://archive.org/details/..", UNSUPPORTED),
        ("https://archive.org/search?query=films", UNSUPPORTED),
        ("https://youtube.com.example.net/watch?v=dQw4w9WgXcQ", UNSUPPORTED),
    ],
)
def test_other_links_are_refused_with_their_reason(link: object, message: str) -> None:
    with pytest.raises(LinkRefused) as refused:
        canonical_link(link)
    assert refused.value.detail == message
