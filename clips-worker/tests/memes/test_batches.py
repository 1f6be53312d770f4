"""Meme batches end to end: real renders of tiny sources, ideas and images
from the OpenAI fake, the state the page follows and the files left beside
each clip."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

from creative_openai import answer
from kelo_clips.memes import images, service
from kelo_clips.memes.profile import TASTE_PROFILE
from meme_media import duration, gif, probe, video, video_size
from meme_studio import LINES, Studio
from openai_fake import Reply, openai_error
from small_renders import small_renders as small_renders


def clip_files(folder: Path) -> set[str]:
    return {p.name for p in folder.iterdir() if p.name.startswith("clip_")}


def test_picture_batch_without_media_draws_one_image_for_three_clips(
    studio: Studio, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setenv("KELO_IMAGE_MODEL", "gpt-image-test")
    studio.script_ideas()
    job = studio.finish(studio.generate(topic="  payday  ", layout="something else"))

    assert (job["status"], job["message"], job["progress"]) == ("done", service.DONE, 100)
    [request] = studio.idea_requests()
    assert request["text"]["format"]["name"] == "kelo_meme_ideas"
    assert [part["type"] for part in request["input"][0]["content"]] == ["input_text"]  # no frames without media
    assert studio.idea_payload() == {
        "topic": "payday",
        "mode": "picture",
        "taste": TASTE_PROFILE,
        "feedback": [],
        "sources": [],
    }
    [drawn] = studio.openai.image_requests()
    assert {k: v for k, v in drawn.json().items() if k != "prompt"} == {
        "model": "gpt-image-test",
        "size": "1024x1024",
        "quality": "low",
        "n": 1,
    }
    assert drawn.json()["prompt"] == images.DIRECTION + "a goose in a laundromat"

    folder = studio.output / job["id"]
    assert clip_files(folder) == {f"clip_0{n}.{s}" for n in (1, 2, 3) for s in ("mp4", "png", "jpg", "ass")}
    for n, line in enumerate(LINES, start=1):
        clip = folder / f"clip_0{n}.mp4"
        assert video_size(clip) == (1080, 1920) and duration(clip) == pytest.approx(7, abs=0.15)
        assert video_size(clip.with_suffix(".png")) == (1080, 1920)
        assert line in clip.with_suffix(".ass").read_text(encoding="utf-8-sig").replace(r"\N", " ")
    manifest = json.loads((folder / "manifest.json").read_text(encoding="utf-8"))
    assert (manifest["kind"], manifest["taste_version"]) == ("memes", 1)
    assert manifest["clips"] == job["clips"]
    assert job["clips"][0] == {
        "file": "clip_01.mp4",
        "start": 0,
        "end": 7.0,
        "title": LINES[0][:90],
        "caption": "caption 0",
        "hook": LINES[0],
        "is_meme": True,
        "meme_mode": "picture",
        "reason": "reason 0",
        "music": "Silent loop",
        "source_url": "",
        "source_credit": "",
        "generated_image": True,
    }
    assert studio.live.get("/api/memes/recent").json() == job
    assert not list(studio.live.state.paths.work.glob(f"{job['id']}*"))  # scratch is gone


@pytest.mark.usefixtures("small_renders")
def test_loop_from_a_gif_and_votes_feeding_the_next_request(studio: Studio, tmp_path: Path) -> None:
    source = gif(tmp_path / "reaction.gif", seconds=5)
    studio.script_ideas()
    job = studio.finish(studio.generate([("media", source)], mode="loop", authorized="true"))
    assert job["status"] == "done", job

    content = studio.idea_requests()[0]["input"][0]["content"]
    assert [part["type"] for part in content] == ["input_text", "input_image", "input_image"]
    assert content[1]["image_url"].startswith("data:image/jpeg;base64,")
    [info] = studio.idea_payload()["sources"]
    assert info["duration"] == pytest.approx(5, abs=0.1) and info["still"] is False
    assert studio.openai.image_requests() == []

    folder = studio.output / job["id"]
    clip = folder / "clip_01.mp4"
    assert duration(clip) == pytest.approx(7, abs=0.15)
    looped = folder / "clip_01.gif"
    assert probe(looped)["streams"][0]["width"] == 360
    assert duration(looped) == pytest.approx(7, abs=0.2)
    assert b"NETSCAPE2.0\x03\x01\x00\x00" in looped.read_bytes()  # loops forever
    assert {e["meme_mode"] for e in job["clips"]} == {"loop"}
    assert job["clips"][0]["generated_image"] is False

    download = studio.live.get(f"/api/memes/export/{job['id']}/clip_02.gif")
    assert download.status_code == 200
    assert download.content == (folder / "clip_02.gif").read_bytes()
    assert download.headers["content-disposition"] == 'attachment; filename="clip_02.gif"'

    for filename, vote in [("clip_02.mp4", "keep"), ("clip_02.mp4", "pass"), ("clip_03.mp4", "keep")]:
        body = {"job_id": job["id"], "filename": filename, "vote": vote}
        assert studio.live.post("/api/memes/feedback", json=body).json() == {"saved": True, "vote": vote}
        studio.clock.now += 1
    studio.script_ideas(["too short"] * 3)  # the request is what counts here, not a render
    studio.finish(studio.generate(mode="picture"))
    assert studio.idea_payload()["feedback"] == [
        {"vote": "keep", "line": LINES[2]},
        {"vote": "pass", "line": LINES[1]},  # the second vote replaced the first
    ]


def test_montage_of_an_upload_and_a_searched_link(
    studio: Studio, tmp_path: Path, small_renders: tuple[int, int]
) -> None:
    studio.youtube.youtube_token = "yt-token"
    studio.live.state.vault.save("youtube", {"access_token": "yt-token", "expires_in": 3600, "saved_at": 2e9})
    studio.youtube.youtube_videos = [
        {
            "id": "abcdefghijk",
            "title": "Cat vs door",
            "channel_id": "c1",
            "channel_title": "Open Cats",
            "published_at": "2026-12-01T00:00:00Z",
        }
    ]
    assert studio.live.post("/api/memes/scout", json={"query": "cat fails"}).status_code == 200
    upload = video(tmp_path / "slip.mp4", seconds=6)
    studio.script_ideas(segments=[{"start": 1.5}, {"start": 0}])
    job = studio.finish(
        studio.generate(
            [("media", upload)], mode="montage", authorized="true", source_url="https://youtu.be/abcdefghijk"
        )
    )
    assert job["status"] == "done", job
    assert len(studio.idea_payload()["sources"]) == 2
    entry = job["clips"][0]
    assert (entry["end"], entry["music"], entry["source_url"], entry["source_credit"]) == (
        8.0,
        "Source audio",
        "https://www.youtube.com/watch?v=abcdefghijk",
        "Source: Open Cats — https://www.youtube.com/watch?v=abcdefghijk (uploader marked Creative Commons).",
    )
    clip = studio.output / job["id"] / "clip_03.mp4"
    assert duration(clip) == pytest.approx(8, abs=0.2) and video_size(clip) == small_renders
    assert not (clip.with_suffix(".gif")).exists()


@pytest.mark.parametrize(
    "mode,media,reply,message",
    [
        ("montage", ["one.mp4"], None, "Choose at least two harmless-fail clips for a chaos cut."),
        ("loop", [], None, "Choose a GIF/video or a footage search result for a reaction loop."),
        ("picture", ["notes.png"], None, "Choose a playable image, GIF or video."),
        ("picture", [], answer({"ideas": [], "visual_prompt": "", "segments": []}), "Incomplete meme concepts. Retry."),
        ("picture", [], "short lines", "Incomplete meme concepts. Retry."),
        ("picture", [], "long line", "Incomplete meme concepts. Retry."),
        ("picture", [], answer("not json"), "Incomplete meme concepts. Retry."),
        ("picture", [], openai_error(401, "bad key"), "Reconnect OpenAI in Settings."),
    ],
)
def test_a_batch_that_cannot_finish_says_why(
    studio: Studio, tmp_path: Path, mode: str, media: list[str], reply, message: str
) -> None:
    files = []
    for name in media:
        path = tmp_path / name
        video(path, seconds=1) if name.endswith(".mp4") else path.write_text("not a picture")
        files.append(("media", path))
    if reply == "short lines":
        studio.script_ideas([LINES[0], "too short", LINES[2]])
    elif reply == "long line":
        studio.script_ideas([LINES[0], LINES[1], "word " * 31])
    elif reply is not None:
        studio.openai.script_responses(reply)
    job = studio.finish(studio.generate(files, mode=mode, authorized="true"))
    assert (job["status"], job["message"], job["progress"]) == ("error", message, 0)
    assert not (studio.output / job["id"]).exists()
    assert studio.memes.rendering() is False


@pytest.mark.parametrize(
    "reply,limit,message",
    [
        (Reply(body={"created": 1, "data": []}), None, "Image generation did not return an image."),
        (Reply(body={"created": 1, "data": [{"b64_json": "%%%"}]}), None, "Image generation did not return an image."),
        (None, 10, "Generated image is too large."),
        (openai_error(500, "server"), None, "AI preparation could not finish. Retry; nothing was posted."),
    ],
)
def test_image_generation_failures(
    studio: Studio, monkeypatch: pytest.MonkeyPatch, reply: Reply | None, limit: int | None, message: str
) -> None:
    if limit is not None:
        monkeypatch.setattr(images, "MAX_IMAGE_BYTES", limit)
    if reply is not None:
        studio.openai.script("POST", "/v1/images/generations", reply)
    studio.script_ideas()
    job = studio.finish(studio.generate())
    assert (job["status"], job["message"]) == ("error", message)
    assert len(studio.openai.image_requests()) == 1  # never retried
