from __future__ import annotations

import json
from typing import Any

import pytest

from creative_openai import answer
from openai_fake import OpenAIFake, openai_error
from studio import Studio

NUMBER_CHANGED = "AI copy changed a number from the clip. The drafts were rejected; nothing was posted."
NOTE = "Editorial suggestions improve presentation; reach and virality are not guaranteed."


def copy(*pairs: tuple[str, str], chosen: int = 0) -> dict[str, Any]:
    return {"variants": [{"title": t, "caption": c} for t, c in pairs], "chosen": chosen, "reason": "Clear hook."}


def spoken(studio: Studio, job_id: str, text: str) -> None:
    folder = studio.state.paths.work / job_id
    folder.mkdir(parents=True, exist_ok=True)
    words = [{"word": w, "start": 12.0 + i, "end": 12.5 + i} for i, w in enumerate(text.split())]
    words.append({"word": "outside", "start": 50.0, "end": 51.0})
    (folder / "transcript.json").write_text(json.dumps(words))


def ask(studio: Studio, clip: tuple[str, str], **fields: Any) -> Any:
    return studio.post("/api/post-assistant", {"job_id": clip[0], "filename": clip[1], **fields})


def test_numbers_written_out_in_the_clip_may_not_become_digits(studio: Studio, openai: OpenAIFake) -> None:
    clip = studio.clip()
    spoken(studio, clip[0], "we tried three times")
    bad = copy(("We tried 3 times", "Third time lucky."), ("3 tries", "Again."))
    openai.script_responses(answer(bad), answer(bad))
    reply = ask(studio, clip, platform="instagram", timezone="Europe/Berlin")
    assert reply.status_code == 200
    body = reply.json()
    assert body["ai_generated"] is False and body["reason"] == NUMBER_CHANGED
    assert (body["title"], body["caption"]) == ("A clip", "Its caption")
    assert body["visibility"] == "reels" and body["note"] == NOTE
    assert body["timing"]["timezone"] == "Europe/Berlin" and body["timing"]["basis"] == "starter_test_window"
    first, second = (r.json() for r in openai.response_requests())
    assert first["text"]["format"]["name"] == "kelo_post_copy" and first["max_output_tokens"] == 2200
    source = json.loads(first["input"][0]["content"][0]["text"])["source"]
    assert source == {"title": "A clip", "hook": "Hook", "caption": "Its caption", "transcript": "we tried three times"}
    assert "Copy changed exact numbers" in second["instructions"] and "numerals" in second["instructions"]
    # Fallback copy is never cached: asking again writes again.
    openai.script_responses(answer(copy(("We tried three times", "Third time lucky."))))
    assert ask(studio, clip, platform="instagram").json()["ai_generated"] is True


def test_written_copy_is_kept_and_regenerated_at_most_every_ten_seconds(studio: Studio, openai: OpenAIFake) -> None:
    clip = studio.clip()
    openai.script_responses(answer(copy(("x" * 95, "Too long."), ("Short and true", "A caption."), chosen=0)))
    first = ask(studio, clip, platform="tiktok").json()
    assert first["ai_generated"] is True and first["title"] == "Short and true"
    # TikTok proposes no privacy: the person always chooses it.
    assert first["visibility"] == "" and first["timing"]["automatic_scheduling"] is False
    assert len(openai.response_requests()) == 1  # a valid alternative needs no second request
    again = ask(studio, clip, platform="tiktok").json()
    assert again["title"] == "Short and true" and len(openai.response_requests()) == 1
    refused = ask(studio, clip, platform="tiktok", regenerate=True)
    assert (refused.status_code, refused.json()) == (
        400,
        {"detail": "Wait ten seconds before generating another version."},
    )
    # Another platform is another copy.
    openai.script_responses(answer(copy(("For YouTube", "A caption."))))
    assert ask(studio, clip).json()["title"] == "For YouTube"


@pytest.mark.parametrize(
    ("setup", "reason"),
    [
        ("no key", "Connect OpenAI in Settings first."),
        (429, "OpenAI usage or credit limit reached. Check API billing, then retry."),
        ("empty", "AI returned an incomplete edit plan. Nothing was posted; retry preparation."),
    ],
)
def test_failed_writing_answers_the_clips_own_texts(
    studio: Studio, openai: OpenAIFake, monkeypatch: pytest.MonkeyPatch, setup: object, reason: str
) -> None:
    clip = studio.clip()
    if setup == "no key":
        monkeypatch.delenv("OPENAI_API_KEY")
    elif setup == "empty":
        openai.script_responses(answer(""))
    else:
        openai.script_responses(*[openai_error(int(str(setup)), "limit")] * 2)
    reply = ask(studio, clip)
    assert reply.status_code == 200
    body = reply.json()
    assert (body["title"], body["caption"], body["ai_generated"], body["reason"]) == (
        "A clip",
        "Its caption",
        False,
        reason,
    )
    assert body["visibility"] == "public" and "scheduled_at" in body["timing"]


@pytest.mark.parametrize(
    ("body", "status", "detail"),
    [
        ([1, 2], 400, "Choose a clip and destination."),
        ({"platform": "myspace"}, 400, "Choose a supported destination."),
        ({"timezone": "Mars/Olympus"}, 400, "Choose a valid device timezone."),
        ({"timezone": "../../etc/passwd"}, 400, "Choose a valid device timezone."),
        ({"filename": "clip_09.mp4"}, 404, "Clip not found"),
    ],
)
def test_refused_requests(studio: Studio, openai: OpenAIFake, body: Any, status: int, detail: str) -> None:
    job_id, filename = studio.clip()
    sent = body if isinstance(body, list) else {"job_id": job_id, "filename": filename, **body}
    reply = studio.post("/api/post-assistant", sent)
    assert (reply.status_code, reply.json()) == (status, {"detail": detail})
    assert openai.response_requests() == []
