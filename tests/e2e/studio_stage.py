"""The clips worker on its own port with its fakes, for the studio page's
browser journeys.

Serves the real worker application on 127.0.0.1:8765 (the studio's own
origin) with the background loops off, the clip engine's OpenAI fake, and,
where the platform host names resolve to loopback (KELO_NETNS_HOSTS), the
platform fake. A journey drives it with one JSON object per line on stdin and
reads one JSON answer per line on stdout:

  {"do": "clip", "title": ..., "score": ..., "seconds": ...}   a playable clip in the library
  {"do": "connect", "platform": ...}           a working connection, as a sign-in leaves it
  {"do": "register_app", "platform": ..., "client_id": ..., "client_secret": ...}
  {"do": "talk"}                               a spoken video to upload, its words given to the fake
  {"do": "posting", "clip": [...], "platform": ..., "status": ..., "error": ...}
  {"do": "published_video", "video_id": ..., "title": ..., "description": ...}
  {"do": "video", "video_id": ...}             a YouTube video as the platform fake holds it
  {"do": "meme_ideas", "lines": [...]}         the ideas every creative request gets
  {"do": "drafts"}                             the stored drafts
  {"do": "publishing_answers"}                 post copy and edit plans for publishing reviews
  {"do": "platform_modes", "modes": {...}, ...} the platform fake's rules (its `configure`)
  {"do": "postings"}                           the stored postings
"""

from __future__ import annotations

import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parents[2]
WORKER = ROOT / "clips-worker"
for extra in (WORKER, WORKER / "tests" / "helpers", ROOT / "tests" / "fakes"):
    sys.path.insert(0, str(extra))

import uvicorn  # noqa: E402

from clips_openai_fake import ClipsOpenAIFake, rate_all  # noqa: E402
from kelo_clips import app as web_app  # noqa: E402
from kelo_clips.clips.library import new_job_id  # noqa: E402
from kelo_clips.core.settings import CODE_DIR  # noqa: E402
from kelo_clips.lifecycle import start_worker  # noqa: E402
from platform_fake import PlatformFake, hosts_resolve  # noqa: E402
from studio import Studio, insert_posting  # noqa: E402
from talk_media import TALK_SENTENCES, spoken_talk  # noqa: E402

PORT = 8765


class Worker:
    """The worker application served on the studio's own port."""

    def __init__(self) -> None:
        self.state = start_worker(CODE_DIR)
        self.url = f"http://127.0.0.1:{PORT}"
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", PORT))
        self.server = uvicorn.Server(
            uvicorn.Config(web_app.create_app(self.state), log_level="warning", access_log=False)
        )
        threading.Thread(target=self.server.run, kwargs={"sockets": [sock]}, daemon=True).start()
        while not self.server.started:
            time.sleep(0.01)


def playable_clip(folder: Path, name: str, seconds: float = 2) -> None:
    subprocess.run(
        [
            "ffmpeg",
            "-hide_banner",
            "-loglevel",
            "error",
            "-y",
            "-f",
            "lavfi",
            "-i",
            "testsrc2=size=180x320:rate=10",
            "-f",
            "lavfi",
            "-i",
            "sine=frequency=440",
            "-t",
            str(seconds),
            "-c:v",
            "libx264",
            "-preset",
            "ultrafast",
            "-pix_fmt",
            "yuv420p",
            "-c:a",
            "aac",
            "-shortest",
            str(folder / name),
        ],
        check=True,
    )


class Stage:
    def __init__(self, scratch: Path) -> None:
        self.scratch = scratch
        self.openai = ClipsOpenAIFake().start()
        os.environ["KELO_OPENAI_BASE_URL"] = self.openai.api_base
        self.platforms = PlatformFake().start() if hosts_resolve() else None
        if self.platforms:
            os.environ.update(self.platforms.authority.trust_env())
        self.worker = Worker()
        self.studio = Studio(self.worker, self.platforms)  # type: ignore[arg-type]

    def clip(
        self,
        title: str = "A clip",
        score: float | None = 82,
        caption: str = "Its caption",
        job_id: str = "",
        seconds: float = 2,
    ) -> dict[str, Any]:
        job_id = job_id or new_job_id()
        folder = self.studio.output / job_id
        folder.mkdir(parents=True, exist_ok=True)
        manifest_path = folder / "manifest.json"
        manifest = json.loads(manifest_path.read_text()) if manifest_path.exists() else {"clips": []}
        filename = f"clip_{len(manifest['clips']) + 1:02d}.mp4"
        playable_clip(folder, filename, seconds)
        (folder / filename.replace(".mp4", ".ass")).write_text("[Script Info]\n", encoding="utf-8")
        manifest["clips"].append(
            {
                "file": filename,
                "start": 10.0,
                "end": 34.0,
                "title": title,
                "caption": caption,
                "hook": title,
                "score": score,
                "selection": "rubric-v1" if score is not None else "transcript",
                "reason": "A clear question and its payoff.",
                "subtitles": filename.replace(".mp4", ".ass"),
            }
        )
        manifest_path.write_text(json.dumps(manifest, indent=2))
        return {"job_id": job_id, "filename": filename}

    def connect(self, platform: str, **extra: Any) -> dict[str, Any]:
        if not self.platforms:
            return {"skipped": "the platform fake needs KELO_NETNS_HOSTS"}
        return {"account": self.studio.connect(platform, **extra)["account"]}

    def register_app(self, platform: str, client_id: str, client_secret: str) -> dict[str, Any]:
        if not self.platforms:
            return {"skipped": "the platform fake needs KELO_NETNS_HOSTS"}
        self.platforms.register_app(platform, client_id, client_secret)
        return {}

    def talk(self) -> dict[str, Any]:
        video, words = spoken_talk(self.scratch / "talk", TALK_SENTENCES)
        self.openai.transcripts = [[{"word": w.word, "start": w.start, "end": w.end} for w in words]]
        return {"path": str(video)}

    def posting(
        self,
        clip: list[str],
        platform: str,
        status: str,
        error: str | None = None,
        remote: dict[str, Any] | None = None,
        title: str = "T",
        scheduled_at: str = "2026-01-05T10:00:00+00:00",
    ) -> dict[str, Any]:
        post_id = os.urandom(10).hex()
        remote_json = json.dumps(remote) if remote is not None else None
        insert_posting(
            self.studio, post_id, (clip[0], clip[1]), platform, scheduled_at, status,
            error=error, remote_json=remote_json, title=title,
        )  # fmt: skip
        return {"id": post_id}

    def published_video(self, video_id: str, title: str, description: str) -> dict[str, Any]:
        if not self.platforms:
            return {"skipped": "the platform fake needs KELO_NETNS_HOSTS"}
        channel = self.platforms.youtube_channels[0]["id"]
        self.platforms.youtube_videos[video_id] = {
            "id": video_id,
            "etag": "etag-1",
            "snippet": {"channelId": channel, "title": title, "description": description, "categoryId": "27"},
            "status": {"privacyStatus": "public"},
        }
        return {}

    def video(self, video_id: str) -> dict[str, Any]:
        return self.platforms.youtube_videos[video_id] if self.platforms else {}

    def meme_ideas(self, lines: list[str]) -> dict[str, Any]:
        """Every creative request is answered with these meme ideas."""
        ideas = [{"line": line, "caption": f"caption {i}", "reason": f"reason {i}"} for i, line in enumerate(lines)]
        answer = json.dumps({"ideas": ideas, "visual_prompt": "a goose in a laundromat", "segments": []})
        self.openai.rubric = lambda _body: answer
        return {}

    def drafts(self) -> dict[str, Any]:
        return {"drafts": self.studio.rows("SELECT id, status FROM drafts")}

    def publishing_answers(self) -> dict[str, Any]:
        """A publishing review's creative requests get copy and a plain edit plan."""
        answers = {
            "kelo_post_copy": {
                "variants": [{"title": "Why short clips win", "caption": "The secret is a clear question."}],
                "chosen": 0,
                "reason": "Clear.",
            },
            "kelo_platform_edit": {"hook": "Wait for it", "cover_index": 1, "trim_head": 0, "trim_tail": 0},
        }
        rubric = rate_all()

        def answer(body: dict[str, Any]) -> str:
            name = ((body.get("text") or {}).get("format") or {}).get("name")
            return json.dumps(answers[name]) if name in answers else rubric(body)

        self.openai.rubric = answer
        return {}

    def platform_modes(self, **state: Any) -> dict[str, Any]:
        if not self.platforms:
            return {"skipped": "the platform fake needs KELO_NETNS_HOSTS"}
        self.platforms.configure(state)
        return {}

    def postings(self) -> dict[str, Any]:
        return {
            "postings": self.studio.rows("SELECT id, platform, status, visibility, error, remote_json FROM postings")
        }


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="kelo-studio-stage-") as scratch:
        stage = Stage(Path(scratch))
        print(json.dumps({"ready": True, "platforms": stage.platforms is not None}), flush=True)
        for line in sys.stdin:
            if not line.strip():
                continue
            command = json.loads(line)
            try:
                answer = getattr(stage, command.pop("do"))(**command)
            except Exception as exc:  # the journey reads the failure as its answer
                traceback.print_exc()
                answer = {"error": f"{type(exc).__name__}: {exc}"}
            print(json.dumps(answer), flush=True)
        stage.worker.server.should_exit = True
        if stage.platforms:
            stage.platforms.stop()
        stage.openai.stop()


if __name__ == "__main__":
    main()
