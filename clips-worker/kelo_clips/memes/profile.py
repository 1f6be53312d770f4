"""The studio's fixed taste profile: the voice, formats, topics and limits
that every idea request carries, and the accounts and track it was drawn from.

The reference accounts were observed once, on the date given; they show a
style and are never a source of jokes.
"""

from __future__ import annotations

from typing import Any

TASTE_VERSION = 1
OBSERVED = "2026-02-11"

TASTE_PROFILE: dict[str, Any] = {
    "name": "Lukewarm Static",
    "version": TASTE_VERSION,
    "voice": (
        "Lowercase, conversational, dry and specific. Slang only when it fits. English by default; "
        "natural Spanish or Spanglish when the idea calls for it."
    ),
    "formats": [
        "relatable line over an odd reaction image",
        "short seamless reaction loop",
        "harmless-fail montage with sharp timing and source audio",
        "simple screenshot-style joke",
    ],
    "topics": [
        "group chat dynamics",
        "awkward social timing",
        "sleep debt",
        "being broke after payday",
        "late-night overthinking",
        "music obsession",
        "friends doing too much",
    ],
    "avoid": [
        "copied jokes",
        "marketing language",
        "explaining the punchline",
        "fake trending claims",
        "generic inspirational quotes",
        "racial slurs",
        "humiliation of identifiable private people",
        "real serious injury or gore",
    ],
    "references": [
        {
            "handle": "@mothlamp.dailyish",
            "url": "https://www.instagram.com/mothlamp.dailyish/",
            "observed": OBSERVED,
            "note": "Blurry flash photos of household objects with one flat first-person line; never explains.",
        },
        {
            "handle": "@soggycereal.council",
            "url": "https://www.instagram.com/soggycereal.council/",
            "observed": OBSERVED,
            "note": "Group-chat screenshots rebuilt as plain text; the joke sits in the last reply.",
        },
        {
            "handle": "@ceiling.review.3am",
            "url": "https://www.tiktok.com/@ceiling.review.3am",
            "observed": OBSERVED,
            "note": "Two-second animal reaction loops with a deadpan caption about lying awake.",
        },
        {
            "handle": "@payday.minus.two",
            "url": "https://www.instagram.com/payday.minus.two/",
            "observed": OBSERVED,
            "note": "Money-anxiety lines over odd stock-free photos; mixes Spanish in naturally.",
        },
        {
            "handle": "@smallfails.cutroom",
            "url": "https://www.tiktok.com/@smallfails.cutroom",
            "observed": OBSERVED,
            "note": "Quick cuts of harmless slips and near-misses, source audio kept, no narration.",
        },
    ],
    "audio_references": [
        {
            "title": "Fluorescent Hallway",
            "artist": "Tape Static Orchestra",
            "note": "Taste reference for pacing only; not verified as currently trending or licensed for reuse.",
        }
    ],
}
