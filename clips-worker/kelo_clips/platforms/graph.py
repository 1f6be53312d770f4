"""The Graph API versions of Instagram and Facebook, as local settings."""

from __future__ import annotations

import os
import re

from kelo_clips.platforms.errors import PlatformError

DEFAULT_VERSION = "v24.0"
_FORM = re.compile(r"v\d+\.\d+")
_SETTINGS = {
    "instagram": ("INSTAGRAM_GRAPH_VERSION", "Check the Instagram API version in local configuration."),
    "facebook": ("FACEBOOK_GRAPH_VERSION", "Invalid Facebook API version in local app configuration."),
}


def version(platform: str) -> str:
    variable, invalid = _SETTINGS[platform]
    value = os.environ.get(variable, "").strip() or DEFAULT_VERSION
    if not _FORM.fullmatch(value):
        raise PlatformError(invalid)
    return value
