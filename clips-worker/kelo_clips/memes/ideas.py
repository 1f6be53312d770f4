"""The idea request: what the model is told, the answer's shape and the
checks an answer must pass before anything is rendered."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from kelo_clips.core.errors import InvalidRequest

REQUEST_NAME = "kelo_meme_ideas"
DEFAULT_TOPIC = "surprise me with a specific everyday situation"
MAX_IMAGES = 8
IDEA_COUNT = 3
MIN_WORDS = 3
MAX_WORDS = 30
MAX_LINE_CHARS = 160

INCOMPLETE = "Incomplete meme concepts. Retry."

INSTRUCTIONS = (
    "You write original short-form memes for one page. Return exactly three original jokes that match the "
    "taste profile in `taste`; the profile's reference accounts show a style and are never to be copied. "
    "Each `line` is 5 to 24 words and at most 150 characters: a specific, recognisable situation plus one "
    "unexpected detail, written as the viewer's own internal thought (me, when, my, your) rather than a "
    "detached description. No generic point-of-view templates unless the joke earns one, no stock meme "
    "phrases, corporate relatability, forced slang, hashtag spam or engagement questions. The picture does "
    "half of the joke, so the line never describes it. Critique your drafts internally and return only the "
    "best three. Attached frames are visual references for the supplied sources (`sources`, in order). "
    "Serious injury is never funny; only harmless slapstick is. When no source is supplied, `visual_prompt` "
    "describes one weird reaction animal, object or absurd scene that supports all three lines through "
    "contrast, never a literal stock photo; otherwise it may be empty. `segments` gives, for each source in "
    "order, the start second of a four-second moment visible in its frames. Each `caption` is a short second "
    "joke under 120 characters without hashtags; `reason` says in one sentence why the line works. `feedback` "
    "holds the person's recent keep and pass votes, newest first: respect them and never repeat those lines."
)

SCHEMA: dict[str, Any] = {
    "type": "object",
    "additionalProperties": False,
    "required": ["ideas", "visual_prompt", "segments"],
    "properties": {
        "ideas": {
            "type": "array",
            "items": {
                "type": "object",
                "additionalProperties": False,
                "required": ["line", "caption", "reason"],
                "properties": {
                    "line": {"type": "string"},
                    "caption": {"type": "string"},
                    "reason": {"type": "string"},
                },
            },
        },
        "visual_prompt": {"type": "string"},
        "segments": {
            "type": "array",
            "items": {
                "type": "object",
                "additionalProperties": False,
                "required": ["start"],
                "properties": {"start": {"type": "number"}},
            },
        },
    },
}


@dataclass(frozen=True)
class Idea:
    line: str
    caption: str
    reason: str


@dataclass(frozen=True)
class Concepts:
    ideas: list[Idea]
    visual_prompt: str
    segments: list[float]


def _text(value: Any) -> str:
    return " ".join(value.split()) if isinstance(value, str) else ""


def _start(value: Any) -> float:
    start = value.get("start") if isinstance(value, dict) else None
    if isinstance(start, bool) or not isinstance(start, (int, float)) or start != start or start < 0:
        return 0.0
    return float(start)


def concepts(answer: dict[str, Any]) -> Concepts:
    """The first three ideas of the answer, or InvalidRequest(INCOMPLETE)."""
    raw = answer.get("ideas")
    raw = raw if isinstance(raw, list) else []
    ideas = [
        Idea(_text(item.get("line")), _text(item.get("caption")), _text(item.get("reason")))
        for item in raw[:IDEA_COUNT]
        if isinstance(item, dict)
    ]
    if len(ideas) < IDEA_COUNT or any(
        not MIN_WORDS <= len(idea.line.split()) <= MAX_WORDS or len(idea.line) > MAX_LINE_CHARS for idea in ideas
    ):
        raise InvalidRequest(INCOMPLETE)
    segments = answer.get("segments")
    return Concepts(
        ideas=ideas,
        visual_prompt=_text(answer.get("visual_prompt")),
        segments=[_start(item) for item in segments] if isinstance(segments, list) else [],
    )
