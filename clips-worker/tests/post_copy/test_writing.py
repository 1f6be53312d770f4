from __future__ import annotations

from typing import Any

import pytest

from kelo_clips.post_copy.writing import CopyFailure, allowed_numbers, validate

ALLOWED = allowed_numbers({"title": "Top 10 tricks", "transcript": "it cost 1,250.50 dollars in 2024"})


def v(title: str = "A fine title", caption: str = "A fine caption.") -> dict[str, str]:
    return {"title": title, "caption": caption}


@pytest.mark.parametrize(
    ("answer", "platform", "failure"),
    [
        ({"variants": [], "chosen": 0}, "youtube", "Incomplete post copy"),
        ({"variants": [v()] * 4, "chosen": 0}, "youtube", "Incomplete post copy"),
        ({"variants": "nope", "chosen": 0}, "youtube", "Incomplete post copy"),
        ({"variants": [v()], "chosen": 1}, "youtube", "No selected copy"),
        ({"variants": [v()], "chosen": True}, "youtube", "No selected copy"),
        ({"variants": [v()], "chosen": 0.0}, "youtube", "No selected copy"),
        ({"variants": [v(title="x" * 91)], "chosen": 0}, "youtube", "Invalid copy length"),
        ({"variants": [v(caption="x" * 151)], "chosen": 0}, "tiktok", "Invalid copy length"),
        ({"variants": [v(caption="   ")], "chosen": 0}, "youtube", "Invalid copy length"),
        ({"variants": ["a title"], "chosen": 0}, "youtube", "Invalid copy length"),
        ({"variants": [v(caption="more at HTTPS://example.com")], "chosen": 0}, "youtube", "Unsupported copy"),
        ({"variants": [v(title="See WWW.example")], "chosen": 0}, "youtube", "Unsupported copy"),
        ({"variants": [v(caption="Guaranteed to go viral")], "chosen": 0}, "youtube", "Unsupported copy"),
        ({"variants": [v(caption="we guarantee viral reach")], "chosen": 0}, "youtube", "Unsupported copy"),
        # "three" in the source is not "3"; a changed group is a changed number.
        ({"variants": [v(title="3 tricks")], "chosen": 0}, "youtube", "Copy changed exact numbers"),
        ({"variants": [v(caption="it cost 1,250 dollars")], "chosen": 0}, "youtube", "Copy changed exact numbers"),
        # Every variant fails: the chosen one's failure is reported.
        ({"variants": [v(title="3 tricks"), v(caption="x" * 400)], "chosen": 1}, "youtube", "Invalid copy length"),
    ],
)
def test_unusable_answers(answer: dict[str, Any], platform: str, failure: str) -> None:
    with pytest.raises(CopyFailure, match=f"^{failure}$"):
        validate(answer, platform, ALLOWED)


def test_the_chosen_variant_comes_first_and_failing_ones_are_dropped() -> None:
    answer = {
        "variants": [v("Top 10 tricks", "Worth 1,250.50 in 2024."), v("Too long", "x" * 351), v("Plain", "Plain.")],
        "chosen": 1,
        "reason": "r" * 300,
    }
    result = validate(answer, "youtube", ALLOWED)
    # The chosen one is too long; the others follow in their order.
    assert (result["title"], result["caption"]) == ("Top 10 tricks", "Worth 1,250.50 in 2024.")
    assert [a["title"] for a in result["alternatives"]] == ["Top 10 tricks", "Plain"]
    assert result["ai_generated"] is True and result["reason"] == "r" * 240
