"""Addresses of every outside service the worker calls.

Each service has a base address that a setting (an environment variable)
can change; the default is the production address. Plain http is accepted
only for loopback hosts, so a setting can point a service at a local stand-in
but never send traffic unencrypted across a network.
"""

from __future__ import annotations

import ipaddress
import os
from dataclasses import dataclass
from urllib.parse import urlsplit


@dataclass(frozen=True)
class Endpoint:
    setting: str
    default: str


# name -> (setting, production base address)
ENDPOINTS: dict[str, Endpoint] = {
    # The OpenAI address includes the API version, as the desktop program's
    # setting of the same name does: both read one value.
    "openai": Endpoint("KELO_OPENAI_BASE_URL", "https://api.openai.com/v1"),
    # The platforms' sign-in pages, token endpoints and APIs. Upload addresses
    # that a platform hands out are trusted only on the host of its upload
    # entry here, and only over https.
    "google_auth": Endpoint("KELO_GOOGLE_AUTH_BASE_URL", "https://accounts.google.com"),
    "google_token": Endpoint("KELO_GOOGLE_TOKEN_BASE_URL", "https://oauth2.googleapis.com"),
    "youtube": Endpoint("KELO_YOUTUBE_BASE_URL", "https://www.googleapis.com"),
    "youtube_analytics": Endpoint("KELO_YOUTUBE_ANALYTICS_BASE_URL", "https://youtubeanalytics.googleapis.com"),
    "instagram_auth": Endpoint("KELO_INSTAGRAM_AUTH_BASE_URL", "https://www.instagram.com"),
    "instagram_api": Endpoint("KELO_INSTAGRAM_API_BASE_URL", "https://api.instagram.com"),
    "instagram_graph": Endpoint("KELO_INSTAGRAM_GRAPH_BASE_URL", "https://graph.instagram.com"),
    "facebook_web": Endpoint("KELO_FACEBOOK_WEB_BASE_URL", "https://www.facebook.com"),
    "facebook_graph": Endpoint("KELO_FACEBOOK_GRAPH_BASE_URL", "https://graph.facebook.com"),
    "facebook_upload": Endpoint("KELO_FACEBOOK_UPLOAD_BASE_URL", "https://rupload.facebook.com"),
    "tiktok_auth": Endpoint("KELO_TIKTOK_AUTH_BASE_URL", "https://www.tiktok.com"),
    "tiktok_api": Endpoint("KELO_TIKTOK_API_BASE_URL", "https://open.tiktokapis.com"),
    "tiktok_upload": Endpoint("KELO_TIKTOK_UPLOAD_BASE_URL", "https://open-upload.tiktokapis.com"),
    "tiktok_upload_us": Endpoint("KELO_TIKTOK_UPLOAD_US_BASE_URL", "https://upload.us.tiktokapis.com"),
    # Cloudflare R2, the temporary storage for Instagram: one address per
    # account, "{account_id}" stands for the account's id.
    "r2": Endpoint("KELO_R2_BASE_URL", "https://{account_id}.r2.cloudflarestorage.com"),
    # Source discovery: Twitch's identity service and Helix API, and the
    # Internet Archive's advanced search.
    "twitch_auth": Endpoint("KELO_TWITCH_AUTH_BASE_URL", "https://id.twitch.tv"),
    "twitch_api": Endpoint("KELO_TWITCH_API_BASE_URL", "https://api.twitch.tv"),
    "archive": Endpoint("KELO_ARCHIVE_BASE_URL", "https://archive.org"),
}


class EndpointError(Exception):
    """A configured service address that cannot be used; the text is for the user."""


def _is_loopback(host: str) -> bool:
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def check_base(value: str) -> str:
    """The address without trailing slashes, or EndpointError."""
    try:
        parts = urlsplit(value)
        host = parts.hostname or ""
        _ = parts.port  # raises on a malformed port
    except ValueError:
        raise EndpointError(f"The service address {value} is not a valid web address.") from None
    if not host or parts.username is not None or parts.query or parts.fragment:
        raise EndpointError(f"The service address {value} is not a valid web address.")
    if parts.scheme != "https" and not (parts.scheme == "http" and _is_loopback(host)):
        raise EndpointError(f"The service address {value} must use https.")
    return value.rstrip("/")


def base(name: str, **fields: str) -> str:
    """The service's checked base address; `fields` fill the address's {placeholders}."""
    endpoint = ENDPOINTS[name]
    value = os.environ.get(endpoint.setting) or endpoint.default
    return check_base(value.format(**fields) if fields else value)
