"""The worker's OpenAI client and the sentences shown when a call fails.

The client talks to the API address in `KELO_OPENAI_BASE_URL` (by default
`https://api.openai.com/v1`), so tests and private gateways can stand in
for it.
"""

from __future__ import annotations

import openai

from kelo_clips.core import endpoints

CLIENT_TIMEOUT_SECONDS = 120.0
CLIENT_RETRIES = 2


def client(api_key: str, timeout: float = CLIENT_TIMEOUT_SECONDS, retries: int = CLIENT_RETRIES) -> openai.OpenAI:
    return openai.OpenAI(
        api_key=api_key,
        base_url=endpoints.base("openai"),
        timeout=timeout,
        max_retries=retries,
    )


def failure_text(exc: Exception, doing: str) -> str:
    """A sentence for the user about a failed call; `doing` names the work."""
    if isinstance(exc, openai.APIStatusError):
        if exc.status_code == 401:
            return "OpenAI rejected the API key (401). Create a new key in your OpenAI API project."
        return f"OpenAI could not {doing} (status {exc.status_code})."
    if isinstance(exc, openai.APIConnectionError):
        return "Could not reach OpenAI. Check internet access."
    return f"OpenAI could not {doing}: {exc}"
