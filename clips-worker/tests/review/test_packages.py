"""Publishing packages: one clip prepared for every connected platform, the
exports checked with ffprobe, submission into the queue and delivery of
exactly the reviewed export."""

from __future__ import annotations

import itertools
import json
import subprocess
import time
from pathlib import Path
from typing import Any

import pytest

from creative_openai import CreativeOpenAIFake
from kelo_clips.clips.library import new_job_id
from kelo_clips.core.clock import iso_utc, parse_instant
from kelo_clips.review.service import Packages
from meme_media import probe
from studio import Studio, wait_for

COPY = {"variants": [{"title": "Fresh take", "caption": "A calm caption."}], "chosen": 0, "reason": "Clear."}
PLAN = {"hook": "Wait for the   end", "cover_index": 1, "trim_head": 0.5, "trim_tail": 0.5}


def make_clip(studio: Studio, seconds: float, **entry: Any) -> tuple[str, str]:
    """A real tiny clip (few frames a second) listed in its job's manifest."""
    job_id = new_job_id()
    folder = studio.output / job_id
    folder.mkdir(parents=True)
    filename = "clip_01.mp4"
    subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "smptebars=size=90x160:rate=5",
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050", "-t", str(seconds),
         "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", str(folder / filename)],
        check=True,
    )  # fmt: skip
    listed = {"file": filename, "start": 0.0, "end": seconds, "title": "A clip", "caption": "Its caption", **entry}
    (folder / "manifest.json").write_text(json.dumps({"clips": [listed]}))
    return job_id, filename


def creative(openai: CreativeOpenAIFake, plans: dict[str, dict[str, Any]] | None = None) -> None:
    openai.answers["kelo_post_copy"] = lambda _body: COPY
    chosen = plans or {}
    openai.answers["kelo_platform_edit"] = lambda body: chosen.get(
        json.loads(body["input"][0]["content"][0]["text"])["platform"], PLAN
    )


def packages(studio: Studio) -> Packages:
    return studio.state.context.get(Packages)


def prepared(studio: Studio, clip: tuple[str, str], timezone: str = "UTC") -> dict[str, Any]:
    reply = studio.post("/api/publishing/prepare", {"job_id": clip[0], "filename": clip[1], "timezone": timezone})
    assert reply.status_code == 200, reply.text
    return finished(studio, reply.json()["id"])


def finished(studio: Studio, key: str) -> dict[str, Any]:
    return wait_for(
        lambda: (s := studio.get(f"/api/publishing/packages/{key}").json())["status"] != "working" and s, limit=120
    )


def submit(studio: Studio, key: str, **body: Any) -> Any:
    return studio.post(f"/api/publishing/packages/{key}/submit", {"confirm": True, **body})


def video_stream(path: Path) -> dict[str, Any]:
    return next(s for s in probe(path)["streams"] if s["codec_type"] == "video")


def test_every_connected_platform_gets_its_own_reviewed_export(studio: Studio, openai: CreativeOpenAIFake) -> None:
    for platform in ("tiktok", "facebook"):
        studio.connect(platform)
    studio.fake.tiktok_creator["max_video_post_duration_sec"] = 20
    creative(
        openai,
        {
            "facebook": PLAN,
            # Trims past 1.2 s are cut back to 1.2 s; a cover index past the frames takes the last one.
            "tiktok": {"hook": "Wait for the   end", "cover_index": 7, "trim_head": 3.0, "trim_tail": -2},
        },
    )
    clip = make_clip(studio, 75)
    state = prepared(studio, clip)
    assert (state["status"], state["message"], state["progress"]) == ("ready", "Every connected channel is ready.", 100)
    assert "source_hash" not in state and (state["job_id"], state["filename"]) == clip
    by_platform = {p["platform"]: p for p in state["posts"]}
    assert [p["platform"] for p in state["posts"]] == ["facebook", "tiktok"]
    # Facebook keeps its 74 seconds (its Reels may last 90), TikTok is cut to the creator's maximum.
    expected = {"facebook": (74.0, 11500), "tiktok": (20.0, 18800)}
    for platform, (length, cover_ms) in expected.items():
        post = by_platform[platform]
        assert (post["duration"], post["cover_ms"]) == (length, cover_ms), platform
        assert post["title"] == "Fresh take" and post["account"]
        video = studio.output / post["video"]
        assert post["video"] == f"{clip[0]}/delivery/{state['id']}/{platform}.mp4"
        stream = video_stream(video)
        assert (stream["width"], stream["height"], stream["codec_name"]) == (1080, 1920, "h264")
        assert float(probe(video)["format"]["duration"]) == pytest.approx(length, abs=0.25)
        cover = video_stream(studio.output / post["cover"])
        assert (cover["codec_name"], cover["width"], cover["height"]) == ("mjpeg", 1080, 1920)
        served = studio.get(f"/api/publishing/packages/{state['id']}/{platform}/video")
        assert served.headers["content-type"] == "video/mp4" and served.content == video.read_bytes()
        assert studio.get(f"/api/publishing/packages/{state['id']}/{platform}/cover").headers["content-type"] == (
            "image/jpeg"
        )
    assert by_platform["tiktok"]["scheduled_at"] == "" and by_platform["facebook"]["scheduled_at"]
    # Facebook's Reels are public and say so; TikTok proposes no privacy and lists what TikTok offers.
    facebook, tiktok = by_platform["facebook"], by_platform["tiktok"]
    assert (facebook["visibility"], facebook["privacy_options"], facebook["notes"]) == (
        "reels",
        [{"value": "reels", "label": "Public"}],
        ["Facebook Reels are public: everyone can see them."],
    )
    assert (tiktok["visibility"], tiktok["privacy_options"], tiktok["notes"]) == (
        "",
        [{"value": "PUBLIC_TO_EVERYONE", "label": "Everyone"}, {"value": "SELF_ONLY", "label": "Only me"}],
        [],
    )
    assert tiktok["tiktok"]["creator"] == "fakecreator"
    # The hook is burnt in from subtitles beside the export.
    folder = studio.output / clip[0] / "delivery" / state["id"]
    assert "Wait for the end" in (folder / "tiktok.ass").read_text(encoding="utf-8-sig")
    assert sorted(p.name for p in folder.glob("look-*.jpg")) == ["look-0.jpg", "look-1.jpg", "look-2.jpg"]
    edits = openai.named("kelo_platform_edit")
    assert len(edits) == 2 and all(len(e["input"][0]["content"]) == 4 for e in edits)
    assert json.loads(edits[0]["input"][0]["content"][0]["text"]) == {
        "platform": "facebook",
        "title": "Fresh take",
        "caption": "A calm caption.",
        "existing_meme": False,
        "duration": 75.0,
    }
    assert studio.get(f"/api/publishing/packages/{state['id']}/instagram/video").status_code == 404
    assert studio.get(f"/api/publishing/packages/{state['id']}/facebook/audio").status_code == 404
    assert studio.get("/api/publishing/packages/0123456789abcdef0123").json() == {
        "detail": "Publishing review not found."
    }

    # The 74-second Reel goes out to Facebook at its time.
    chosen = {"tiktok": {"privacy": "SELF_ONLY", "tiktok": {"music_confirmed": True}}}
    queued = {p["platform"]: p["id"] for p in submit(studio, state["id"], choices=chosen).json()["posts"]}
    studio.execute("UPDATE postings SET scheduled_at = ? WHERE id = ?", iso_utc(), queued["facebook"])
    studio.wait_status(queued["tiktok"], "submitted", "needs_review")
    studio.state.publishing.deliver(queued["facebook"])
    assert studio.posting(queued["facebook"])["status"] == "submitted"
    assert len(studio.fake.facebook_videos) == 1


@pytest.fixture
def ready(studio: Studio, openai: CreativeOpenAIFake) -> tuple[tuple[str, str], dict[str, Any]]:
    """A YouTube package of a six-second clip, ready for review."""
    studio.connect("youtube")
    creative(openai)
    clip = make_clip(studio, 6)
    state = prepared(studio, clip)
    assert state["status"] == "ready", state
    return clip, state


def plant(studio: Studio, key: str, **fields: Any) -> None:
    state = packages(studio).state(key)
    assert state is not None
    state["posts"][0].update(fields)
    packages(studio).save(state)


@pytest.mark.parametrize("kind", ["outside", "absolute", "link", "linked folder"])
def test_planted_paths_are_never_served_or_sent(
    studio: Studio, ready: tuple[tuple[str, str], dict[str, Any]], tmp_path: Path, kind: str
) -> None:
    (job_id, _filename), state = ready
    key = state["id"]
    secret = tmp_path / "secret.mp4"
    secret.write_bytes(b"not for anyone")
    folder = studio.output / job_id / "delivery" / key
    relative = {
        "outside": "../" * 3 + "secret.mp4",
        "absolute": str(secret),
        "link": f"{job_id}/delivery/{key}/planted.mp4",
        "linked folder": f"{job_id}/delivery/elsewhere/secret.mp4",
    }[kind]
    (folder / "planted.mp4").symlink_to(secret)
    (folder.parent / "elsewhere").symlink_to(tmp_path)
    reviewed = packages(studio).state(key)
    assert reviewed is not None
    plant(studio, key, video=relative, cover=relative)
    for media_kind in ("video", "cover"):
        assert studio.get(f"/api/publishing/packages/{key}/youtube/{media_kind}").status_code == 404
    # The same path in a delivery asset stops delivery instead of sending the file.
    assert submit(studio, key).json() == {"detail": "A prepared export changed. Reopen publishing."}
    packages(studio).save(reviewed)
    # Private: YouTube does not publish it at its time, so it waits in the queue for its turn.
    (post,) = submit(studio, key, choices={"youtube": {"privacy": "private"}}).json()["posts"]
    studio.execute("UPDATE delivery_assets SET video = ? WHERE post_id = ?", relative, post["id"])
    studio.execute("UPDATE postings SET scheduled_at = ? WHERE id = ?", iso_utc(), post["id"])
    studio.state.publishing.deliver(post["id"])
    posting = studio.posting(post["id"])
    assert (posting["status"], posting["error"]) == ("needs_review", "Unsafe delivery path.")
    assert studio.fake.youtube_sessions == {} and secret.read_bytes() == b"not for anyone"


def test_submission_queues_the_reviewed_export_and_delivery_sends_exactly_it(
    studio: Studio, ready: tuple[tuple[str, str], dict[str, Any]]
) -> None:
    clip, state = ready
    key = state["id"]
    assert submit(studio, key, confirm="yes").json() == {"detail": "Confirm this publishing review first."}
    reply = submit(studio, key)
    assert reply.status_code == 200
    body = reply.json()
    assert body["note"] == "Your separate posts are queued for every connected channel."
    (post,) = body["posts"]
    assert post["platform"] == "youtube"
    posting = studio.posting(post["id"])
    assert (posting["title"], posting["visibility"], posting["scheduled_at"]) == (
        "Fresh take",
        "public",
        state["posts"][0]["scheduled_at"],
    )
    (asset,) = studio.rows("SELECT * FROM delivery_assets")
    assert (asset["post_id"], asset["video"], asset["sha256"]) == (
        post["id"],
        *[state["posts"][0][k] for k in ("video", "sha256")],
    )
    assert studio.get(f"/api/publishing/packages/{key}").json()["status"] == "queued"
    again = submit(studio, key)
    assert (again.status_code, again.json()["detail"]) == (
        409,
        "This review is not ready or has already been submitted.",
    )

    # A scheduled public YouTube post is sent ahead, for YouTube to publish at its time.
    posting = studio.wait_status(post["id"], "submitted")
    (session,) = studio.fake.youtube_sessions.values()
    assert bytes(session.data) == (studio.output / state["posts"][0]["video"]).read_bytes()
    (start,) = studio.fake.requests("www.googleapis.com/upload/youtube/v3/videos", "POST")
    scheduled = parse_instant(state["posts"][0]["scheduled_at"])
    assert parse_instant(start.json()["status"]["publishAt"]) == scheduled
    assert parse_instant(json.loads(posting["remote_json"])["publish_at"]) == scheduled


def test_an_export_changed_after_review_is_not_delivered(
    studio: Studio, ready: tuple[tuple[str, str], dict[str, Any]]
) -> None:
    _clip, state = ready
    (post,) = submit(studio, state["id"], choices={"youtube": {"privacy": "unlisted"}}).json()["posts"]
    export = studio.output / state["posts"][0]["video"]
    with export.open("ab") as handle:
        handle.write(b"\0")
    studio.execute("UPDATE postings SET scheduled_at = ? WHERE id = ?", iso_utc(), post["id"])
    studio.state.publishing.deliver(post["id"])
    posting = studio.posting(post["id"])
    assert (posting["status"], posting["error"]) == (
        "needs_review",
        "Prepared export changed. Delivery stopped for review.",
    )
    assert (
        studio.fake.youtube_sessions == {} and studio.fake.requests("www.googleapis.com/upload/youtube/v3/videos") == []
    )


@pytest.mark.parametrize(
    ("change", "status", "detail"),
    [
        ("expired", 409, "This review expired. Reopen publishing to refresh the times."),
        ("channels", 409, "Your connected channels changed. Reopen the publishing review."),
        ("clip", 409, "The clip changed. Prepare it again."),
        ("export", 409, "A prepared export changed. Reopen publishing."),
        ("cover", 409, "A prepared export changed. Reopen publishing."),
    ],
)
def test_a_review_that_no_longer_holds_queues_nothing(
    studio: Studio, ready: tuple[tuple[str, str], dict[str, Any]], change: str, status: int, detail: str
) -> None:
    clip, state = ready
    if change == "expired":
        packages(studio).save({**state, "created": time.time() - 31 * 60})
    elif change == "channels":
        studio.connect("facebook")
    elif change == "clip":
        with (studio.output / clip[0] / clip[1]).open("ab") as handle:
            handle.write(b"\0")
    else:
        target = studio.output / state["posts"][0]["video" if change == "export" else "cover"]
        target.write_bytes(b"x") if change == "export" else target.unlink()
    reply = submit(studio, state["id"])
    assert (reply.status_code, reply.json()) == (status, {"detail": detail})
    assert studio.rows("SELECT id FROM postings") == [] and studio.rows("SELECT post_id FROM delivery_assets") == []


def test_a_package_fails_with_the_copy_failure_and_frees_the_lock(
    studio: Studio, openai: CreativeOpenAIFake, monkeypatch: pytest.MonkeyPatch
) -> None:
    studio.connect("youtube")
    clip = make_clip(studio, 5)
    monkeypatch.delenv("OPENAI_API_KEY")
    state = prepared(studio, clip)
    assert (state["status"], state["progress"], state["message"]) == ("error", 0, "Connect OpenAI in Settings first.")
    assert not packages(studio).busy()


def test_a_meme_keeps_its_text_and_its_source_credit(studio: Studio, openai: CreativeOpenAIFake) -> None:
    studio.connect("youtube")
    creative(openai, {"youtube": {"hook": "Second overlay", "cover_index": 0, "trim_head": 1, "trim_tail": 1}})
    clip = make_clip(studio, 5, is_meme=True, source_credit="Source: someone else")
    state = prepared(studio, clip)
    (post,) = state["posts"]
    assert post["caption"] == "A calm caption.\n\nSource: someone else"
    assert post["duration"] == 5.0 and post["cover_ms"] == 1000
    assert not (studio.output / post["video"]).with_suffix(".ass").exists()
    assert json.loads(openai.named("kelo_platform_edit")[0]["input"][0]["content"][0]["text"])["existing_meme"] is True


def test_a_batch_of_three_clips_is_spaced_and_queued_together(studio: Studio, openai: CreativeOpenAIFake) -> None:
    studio.connect("youtube")
    creative(openai)
    clips = [make_clip(studio, 4.5) for _ in range(3)]
    chosen = [{"job_id": j, "filename": f} for j, f in clips]
    reply = studio.post("/api/publishing/prepare-batch", {"clips": chosen, "timezone": "Europe/Berlin"})
    assert reply.status_code == 200
    state = finished(studio, reply.json()["id"])
    assert (state["status"], state["message"]) == ("ready", "3 clips prepared for every connected channel.")
    assert len(state["batch_keys"]) == 3 and not packages(studio).busy()
    assert [p["clip_title"] for p in state["posts"]] == ["clip_01.mp4"] * 3
    times = sorted(t for p in state["posts"] if (t := parse_instant(p["scheduled_at"])) is not None)
    assert len(times) == 3 and all((b - a).total_seconds() >= 5400 for a, b in itertools.pairwise(times))
    queued = submit(studio, state["id"]).json()["posts"]
    assert len(queued) == 3
    assert studio.get(f"/api/publishing/packages/{state['id']}").json()["status"] == "queued"
    assert {c["status"] for c in packages(studio).children(state["id"])} == {"queued"}


@pytest.mark.parametrize(
    ("clips", "tiktok", "detail"),
    [
        ([], False, "Select one to twenty clips."),
        ("two", False, "Select one to twenty clips."),
        (["same", "same"], False, "A clip can only appear once."),
        (
            ["a", "b"],
            True,
            "TikTok currently requires one clip per fresh posting review. Select one clip while TikTok is connected.",
        ),
    ],
)
def test_batch_requests_that_are_refused(studio: Studio, clips: Any, tiktok: bool, detail: str) -> None:
    studio.connect("youtube")
    if tiktok:
        studio.connect("tiktok")
    made: dict[str, tuple[str, str]] = {}
    listed = clips
    if isinstance(clips, list):
        listed = []
        for name in clips:
            job_id, filename = made.setdefault(name, studio.clip())
            listed.append({"job_id": job_id, "filename": filename})
    reply = studio.post("/api/publishing/prepare-batch", {"clips": listed})
    assert (reply.status_code, reply.json()) == (400, {"detail": detail})


def test_one_preparation_at_a_time_and_restart_waits_for_it(studio: Studio) -> None:
    studio.connect("youtube")
    clip = studio.clip()
    flag = packages(studio).batch_flag
    assert flag.try_set() and not flag.try_set()
    try:
        assert studio.state.restart_active()
        single = studio.post("/api/publishing/prepare", {"job_id": clip[0], "filename": clip[1]})
        assert (single.status_code, single.json()["detail"]) == (
            429,
            "Another post is being prepared. Let it finish first.",
        )
        batch = studio.post("/api/publishing/prepare-batch", {"clips": [{"job_id": clip[0], "filename": clip[1]}]})
        assert (batch.status_code, batch.json()["detail"]) == (
            429,
            "Another preparation is running. Let it finish first.",
        )
    finally:
        flag.clear()
    assert not studio.state.restart_active()


def test_a_long_source_credit_fits_a_tiktok_caption_whole(studio: Studio, openai: CreativeOpenAIFake) -> None:
    studio.connect("tiktok")
    creative(openai)
    # TikTok counts UTF-16 units: each of these takes two, and the caption still holds all of them.
    credit = "\U0001f3ac" * 200
    clip = make_clip(studio, 5, is_meme=True, source_credit=credit)
    state = prepared(studio, clip)
    assert state["status"] == "ready", state
    assert state["posts"][0]["caption"] == "A calm caption.\n\n" + credit


TIKTOK_INIT = "open.tiktokapis.com/v2/post/publish/video/init/"
SETTINGS = {"music_confirmed": True}


@pytest.mark.parametrize(
    ("choices", "detail"),
    [
        (None, "Choose who can see this TikTok post."),
        ({"tiktok": {"privacy": ""}}, "Choose who can see this TikTok post."),
        (
            {"tiktok": {"privacy": "FOLLOWER_OF_CREATOR", "tiktok": SETTINGS}},
            "TikTok does not offer this privacy for this account. Choose one of the listed options.",
        ),
        ({"tiktok": {"privacy": "SELF_ONLY"}}, "Agree to TikTok's Music Usage Confirmation first."),
        (
            {"tiktok": {"privacy": "SELF_ONLY", "tiktok": {**SETTINGS, "commercial": True}}},
            "You need to indicate if your content promotes yourself, a third party, or both.",
        ),
        (
            {"tiktok": {"privacy": "SELF_ONLY", "tiktok": {**SETTINGS, "branded_content": True}}},
            "Branded content visibility cannot be set to private.",
        ),
        ({"tiktok": {"privacy": "SELF_ONLY", "tiktok": {"allow_comment": "yes"}}}, "Invalid publishing review."),
        ({"tiktok": "SELF_ONLY"}, "Invalid publishing review."),
        ({"myspace": {"privacy": "public"}}, "Invalid publishing review."),
    ],
)
def test_a_tiktok_review_needs_the_persons_own_choices(
    studio: Studio, tiktok_ready: dict[str, Any], choices: Any, detail: str
) -> None:
    reply = submit(studio, tiktok_ready["id"], **({"choices": choices} if choices is not None else {}))
    assert (reply.status_code, reply.json()) == (400, {"detail": detail})
    assert studio.rows("SELECT id FROM postings") == []


@pytest.fixture
def tiktok_ready(studio: Studio, openai: CreativeOpenAIFake) -> dict[str, Any]:
    """A TikTok package whose creator offers Everyone and Only me and turned duets off."""
    studio.connect("tiktok")
    studio.fake.tiktok_creator["duet_disabled"] = True
    creative(openai)
    state = prepared(studio, make_clip(studio, 5))
    assert state["status"] == "ready", state
    return state


def test_a_tiktok_post_goes_out_as_the_person_chose(studio: Studio, tiktok_ready: dict[str, Any]) -> None:
    (tiktok,) = tiktok_ready["posts"]
    assert tiktok["tiktok"]["interactions"] == {
        "comment": {"disabled": False},
        "duet": {"disabled": True},
        "stitch": {"disabled": False},
    }
    assert tiktok["tiktok"]["consent"]["branded_content"] == (
        "By posting, you agree to TikTok's Branded Content Policy and Music Usage Confirmation."
    )
    chosen = {"allow_comment": True, "allow_duet": True, "your_brand": True, "commercial": True, **SETTINGS}
    reply = submit(studio, tiktok_ready["id"], choices={"tiktok": {"privacy": "SELF_ONLY", "tiktok": chosen}})
    assert reply.status_code == 200, reply.text
    (post,) = reply.json()["posts"]
    posting = studio.wait_status(post["id"], "submitted")
    assert posting["visibility"] == "SELF_ONLY"
    (init,) = studio.fake.requests(TIKTOK_INIT, "POST")
    info = init.json()["post_info"]
    # Duets stay off: the creator turned them off in TikTok, whatever the request said.
    assert {k: info[k] for k in ("privacy_level", "disable_comment", "disable_duet", "disable_stitch")} == {
        "privacy_level": "SELF_ONLY",
        "disable_comment": False,
        "disable_duet": True,
        "disable_stitch": True,
    }
    assert (info["brand_organic_toggle"], info["brand_content_toggle"], info["title"]) == (
        True,
        False,
        tiktok["caption"],
    )
    (stored,) = studio.rows("SELECT options_json FROM posting_options")
    assert json.loads(stored["options_json"])["your_brand"] is True
    item = next(i for i in studio.get("/api/queue").json() if i["id"] == post["id"])
    assert item["privacy"] == "Only me"


def test_an_unaudited_tiktok_app_offers_only_me_and_says_why(studio: Studio, openai: CreativeOpenAIFake) -> None:
    studio.fake.set_mode("tiktok_unaudited")
    studio.connect("tiktok")
    creative(openai)
    state = prepared(studio, make_clip(studio, 5))
    (tiktok,) = state["posts"]
    assert (tiktok["visibility"], tiktok["privacy_options"]) == ("", [{"value": "SELF_ONLY", "label": "Only me"}])
    (note,) = tiktok["notes"]
    assert "has not passed TikTok's audit yet" in note and "must be set to private" in note
    chosen = {"tiktok": {"privacy": "SELF_ONLY", "tiktok": SETTINGS}}
    (post,) = submit(studio, state["id"], choices=chosen).json()["posts"]
    assert studio.wait_status(post["id"], "submitted", "needs_review")["status"] == "submitted"


@pytest.mark.parametrize(("earlier", "notes"), [(90, 0), (96, 1)])
def test_the_review_warns_before_youtubes_daily_uploads_run_out(studio: Studio, earlier: int, notes: int) -> None:
    review = packages(studio)
    now = parse_instant(iso_utc())
    assert now is not None
    for number in range(earlier):
        studio.execute("INSERT INTO delivery_slots VALUES (?, 'youtube', ?)", f"{number:020d}", iso_utc(now))
    found = review._quota_notes()
    assert len(found) == notes
    if notes:
        assert found[0].startswith(f"This is YouTube upload {earlier + 1} of today.")
