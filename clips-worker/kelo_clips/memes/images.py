"""An original reaction picture from OpenAI's image generation.

One request (`KELO_IMAGE_MODEL`, 1024 x 1024, low quality, one image) with a
fixed art direction in front of the idea model's scene; no retries, since a
retried image is paid twice.
"""

from __future__ import annotations

import base64
import binascii
import os
from pathlib import Path

import openai

from kelo_clips.core import openai_access
from kelo_clips.core.errors import InvalidRequest
from kelo_clips.post_copy import creative

MODEL_VARIABLE = "KELO_IMAGE_MODEL"
DEFAULT_MODEL = "gpt-image-2"
TIMEOUT_SECONDS = 180.0
SCENE_LIMIT = 1800
MAX_IMAGE_BYTES = 20 * 1024 * 1024

NO_IMAGE = "Image generation did not return an image."
TOO_LARGE = "Generated image is too large."

DIRECTION = (
    "Create an original offbeat reaction photo for a niche meme page. No text, letters, logos or watermarks. "
    "Show an unexpected animal, object or absurd mundane scene that feels like a strange found image: candid, "
    "imperfect phone-camera flash, unpolished composition, an expressive reaction. It adds absurd contrast to a "
    "caption rather than illustrating it. Never a generic person looking at a phone, a stock lifestyle photo, "
    "a polished ad or a glossy illustration. Scene: "
)


class ImageRefused(InvalidRequest):
    """The answer held no usable image; the text is for the user."""


def image_model() -> str:
    return os.environ.get(MODEL_VARIABLE, "").strip() or DEFAULT_MODEL


def generate_image(scene: str, target: Path) -> Path:
    """Writes the generated PNG to `target`; CreativeFailure or ImageRefused otherwise."""
    key = creative.refresh_key()
    if not key:
        raise creative.CreativeFailure(creative.NO_KEY)
    client = openai_access.client(key, TIMEOUT_SECONDS, retries=0)
    try:
        answer = client.images.generate(
            model=image_model(),
            prompt=DIRECTION + scene[:SCENE_LIMIT],
            size="1024x1024",
            quality="low",
            n=1,
        )
    except openai.APIStatusError as exc:
        raise creative.CreativeFailure(creative.GENERIC_FAILURE, status=exc.status_code) from exc
    except openai.OpenAIError as exc:
        raise creative.CreativeFailure(creative.GENERIC_FAILURE) from exc
    encoded = next((item.b64_json for item in answer.data or [] if item.b64_json), None)
    if not encoded:
        raise ImageRefused(NO_IMAGE)
    if len(encoded) // 4 * 3 > MAX_IMAGE_BYTES + 3:
        raise ImageRefused(TOO_LARGE)
    try:
        data = base64.b64decode(encoded, validate=True)
    except (binascii.Error, ValueError):
        raise ImageRefused(NO_IMAGE) from None
    if not data:
        raise ImageRefused(NO_IMAGE)
    if len(data) > MAX_IMAGE_BYTES:
        raise ImageRefused(TOO_LARGE)
    target.write_bytes(data)
    return target
