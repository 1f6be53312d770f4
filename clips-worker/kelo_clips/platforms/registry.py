"""The publishing client of each platform, by the platform's key."""

from __future__ import annotations

from kelo_clips.platforms.base import PublishingClient
from kelo_clips.platforms.facebook import FacebookClient
from kelo_clips.platforms.instagram import InstagramClient
from kelo_clips.platforms.instagram_storage import Staging
from kelo_clips.platforms.tiktok import TikTokClient
from kelo_clips.platforms.youtube import YouTubeClient
from kelo_clips.vault.store import Vault


def clients(vault: Vault) -> dict[str, PublishingClient]:
    """One client per platform, in the order the platforms are listed everywhere."""
    return {
        "youtube": YouTubeClient(),
        "instagram": InstagramClient(Staging(vault)),
        "facebook": FacebookClient(),
        "tiktok": TikTokClient(),
    }
