"""A local fake of the OpenAI API.

Run it alone with ``python tests/fakes/openai_fake.py --port N`` (it prints
its base address), or use the ``openai_fake`` fixture of ``fixtures.py``.

Endpoints: ``GET /v1/models`` and ``GET /v1/models/{id}``, answered from
``models``; ``POST /v1/responses``, plain or streamed as server-sent events
(a short default answer; tests script their own with the builders of
``responses_fake.py``); ``POST /v1/audio/transcriptions``, which reads the
raw multipart body itself (``parse_form``) and answers ``transcript``;
``POST /v1/images/generations``, which answers ``image`` (a small PNG by
default) as ``b64_json``; when
``api_keys`` is set, only those keys are accepted (others
get 401, as the real service answers). Anything can be scripted per endpoint
(``script``), and every request is logged (``requests``); see
fake_server.py. More endpoints are added with ``@fake.route`` in
``_register`` (or by subclassing), such as the Responses API with ``sse``
pieces for streamed answers.
"""

from __future__ import annotations

import argparse
import base64
import json
import re
import struct
import zlib
from dataclasses import dataclass
from typing import Any

import responses_fake
from fake_server import FakeServer, RecordedRequest, Reply, sse

__all__ = ["OpenAIFake", "Reply", "sse", "openai_error", "DEFAULT_MODELS", "FormPart", "parse_form", "png"]

# Text, audio, image, embedding and moderation models, deliberately unsorted.
DEFAULT_MODELS = [
    "gpt-5-mini",
    "whisper-1",
    "gpt-4o",
    "text-embedding-3-small",
    "o3-mini",
    "gpt-image-1",
    "gpt-4o-mini-transcribe",
    "gpt-5",
    "gpt-4o-mini-tts",
    "dall-e-3",
    "omni-moderation-latest",
    "gpt-realtime",
    "gpt-4o-mini",
    "gpt-4o-audio-preview",
    "o4-mini",
]

TWO_MIB = 2 * 1024 * 1024
IMAGES_PATH = "/v1/images/generations"


def openai_error(status: int, message: str, kind: str = "invalid_request_error", code: str | None = None) -> Reply:
    return Reply(status=status, body={"error": {"message": message, "type": kind, "param": None, "code": code}})


def model_object(model_id: str) -> dict[str, Any]:
    return {"id": model_id, "object": "model", "created": 1700000000, "owned_by": "system"}


def png(width: int = 64, height: int = 64, rgb: tuple[int, int, int] = (200, 120, 40)) -> bytes:
    """A plain PNG of one colour with a dark diagonal, small enough to decode anywhere."""

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    rows = b"".join(
        b"\x00" + b"".join(bytes((20, 20, 20)) if x == y else bytes(rgb) for x in range(width)) for y in range(height)
    )
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


@dataclass
class FormPart:
    """One part of a multipart form, as it came over the wire."""

    name: str
    filename: str | None
    content_type: str | None
    headers: list[tuple[str, str]]
    data: bytes


def parse_form(body: bytes, content_type: str | None) -> list[FormPart]:
    """The parts of a multipart/form-data body in their order. Strict on
    purpose (CRLF lines, a leading delimiter, a closing delimiter), so that a
    client that writes a sloppy body is caught; raises ValueError."""
    match = re.match(r'multipart/form-data;\s*boundary=(?:"([^"]+)"|([^\s;]+))\s*$', content_type or "", re.I)
    if not match:
        raise ValueError(f"not a multipart form: {content_type!r}")
    delimiter = b"--" + (match.group(1) or match.group(2)).encode()
    if not body.startswith(delimiter + b"\r\n"):
        raise ValueError("the body does not open with the boundary")
    if not body.endswith(b"\r\n" + delimiter + b"--\r\n"):
        raise ValueError("the body does not end with CRLF and the closing boundary")
    inner = body[len(delimiter) + 2 : -(len(delimiter) + 6)]
    parts: list[FormPart] = []
    for chunk in inner.split(b"\r\n" + delimiter + b"\r\n"):
        head, sep, data = chunk.partition(b"\r\n\r\n")
        if not sep:
            raise ValueError("a part has no blank line after its headers")
        headers = []
        for line in head.decode("utf-8").split("\r\n"):
            name, colon, value = line.partition(":")
            if not colon:
                raise ValueError(f"bad part header {line!r}")
            headers.append((name.strip(), value.strip()))
        fields = {k.lower(): v for k, v in headers}
        disposition = fields.get("content-disposition", "")
        params = dict(re.findall(r';\s*([\w*]+)="([^"]*)"', disposition))
        if not disposition.startswith("form-data") or "name" not in params:
            raise ValueError(f"bad Content-Disposition {disposition!r}")
        parts.append(FormPart(params["name"], params.get("filename"), fields.get("content-type"), headers, data))
    return parts


class OpenAIFake(FakeServer):
    name = "openai-fake"

    def __init__(self, host: str = "127.0.0.1", port: int = 0) -> None:
        super().__init__(host, port)
        self.models: list[str] = list(DEFAULT_MODELS)
        # None accepts any bearer key; a set accepts only those keys.
        self.api_keys: set[str] | None = None
        # What POST /v1/audio/transcriptions recognises in any recording.
        self.transcript = "Hello from the fake transcriber."
        # What POST /v1/images/generations draws for any prompt.
        self.image = png()
        self._register()
        self.add_route("POST", "/v1/audio/transcriptions", self._transcribe)

    def configure(self, state: dict[str, Any]) -> None:
        if "models" in state:
            self.models = [str(m) for m in state["models"]]
        if "api_keys" in state:
            keys = state["api_keys"]
            self.api_keys = None if keys is None else {str(k) for k in keys}
        if "transcript" in state:
            self.transcript = str(state["transcript"])
        if "image_base64" in state:
            self.image = base64.b64decode(state["image_base64"])

    @property
    def api_base(self) -> str:
        """The API address the programs are configured with
        (KELO_OPENAI_BASE_URL): the base address followed by "/v1"."""
        return self.base_url + "/v1"

    # ------------------------------------------------------------ endpoints
    def _register(self) -> None:
        self.add_route("GET", "/v1/models", self._list_models)
        self.add_route("GET", "/v1/models/{id}", self._get_model)
        self.add_route("POST", responses_fake.PATH, self._responses)
        self.add_route("POST", IMAGES_PATH, self._images)

    def unauthorized(self, req: RecordedRequest) -> Reply | None:
        """The 401 the service answers for a missing or unknown key, else None."""
        auth = req.header("Authorization") or ""
        if not auth.startswith("Bearer ") or not auth[7:]:
            return openai_error(401, "You didn't provide an API key.", code=None)
        if self.api_keys is not None and auth[7:] not in self.api_keys:
            return openai_error(401, "Incorrect API key provided.", code="invalid_api_key")
        return None

    def _list_models(self, req: RecordedRequest, params: dict[str, str]) -> Reply:
        return self.unauthorized(req) or Reply(body={"object": "list", "data": [model_object(m) for m in self.models]})

    def _get_model(self, req: RecordedRequest, params: dict[str, str]) -> Reply:
        if denied := self.unauthorized(req):
            return denied
        if params["id"] not in self.models:
            return openai_error(404, f"The model '{params['id']}' does not exist", code="model_not_found")
        return Reply(body=model_object(params["id"]))

    def _responses(self, req: RecordedRequest, params: dict[str, str]) -> Reply:
        return self.unauthorized(req) or responses_fake.default_reply(req)

    def script_responses(self, *replies: Reply) -> None:
        """Queues the next answers of POST /v1/responses."""
        self.script("POST", responses_fake.PATH, *replies)

    def response_requests(self) -> list[RecordedRequest]:
        return self.requests(responses_fake.PATH, "POST")

    def _images(self, req: RecordedRequest, params: dict[str, str]) -> Reply:
        """Image generation: a JSON body with "model" and "prompt"; answers
        ``n`` copies of ``image``, base64-encoded, as the gpt-image models do."""
        if denied := self.unauthorized(req):
            return denied
        try:
            body = json.loads(req.body or b"{}")
        except ValueError:
            return openai_error(400, "We could not parse the JSON body of your request.")
        if not isinstance(body, dict) or not body.get("prompt") or not body.get("model"):
            return openai_error(400, "you must provide a model and a prompt", code="missing_required_parameter")
        encoded = base64.b64encode(self.image).decode("ascii")
        count = body.get("n") if isinstance(body.get("n"), int) else 1
        return Reply(body={"created": 1700000000, "data": [{"b64_json": encoded} for _ in range(count)]})

    def image_requests(self) -> list[RecordedRequest]:
        return self.requests(IMAGES_PATH, "POST")

    def _transcribe(self, req: RecordedRequest, params: dict[str, str]) -> Reply:
        """Audio transcription: a form with "file" (a named file), "model" and
        optionally "response_format"; tests read the parts and their order
        back with ``parse_form`` on the recorded request."""
        if denied := self.unauthorized(req):
            return denied
        try:
            parts = parse_form(req.body, req.header("Content-Type"))
        except ValueError as e:
            return openai_error(400, f"Could not parse multipart form: {e}")
        by_name = {p.name: p for p in parts}
        file = by_name.get("file")
        if file is None or not file.filename:
            return openai_error(400, "you must provide a file", code="missing_required_parameter")
        if "model" not in by_name:
            return openai_error(400, "you must provide a model parameter", code="missing_required_parameter")
        return Reply(body={"text": self.transcript})

    # -------------------------------------------------------------- helpers
    @staticmethod
    def large_model_list(min_bytes: int = TWO_MIB + 1) -> Reply:
        """A well-formed model list of at least min_bytes (padded with
        well-formed text models)."""
        entry_size = len(json.dumps(model_object("gpt-5-pad-000000"))) + 2
        count = min_bytes // entry_size + 1
        return Reply(body={"object": "list", "data": [model_object(f"gpt-5-pad-{i:06d}") for i in range(count)]})


def main() -> None:
    parser = argparse.ArgumentParser(description="A local fake of the OpenAI API.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    fake = OpenAIFake(args.host, args.port)
    fake.start()
    print(f"OpenAI fake listening on {fake.base_url}", flush=True)
    fake.serve_forever()


if __name__ == "__main__":
    main()
