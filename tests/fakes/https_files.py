"""A small HTTPS file server with a test certificate authority.

Serves fixed answers by path: file bodies (bytes, or a generated run of
zeros for very large ones), redirects and error statuses, and records every
request path. Used as a fixture (``with HttpsFiles() as f: ...``) or alone:

    python tests/fakes/https_files.py FOLDER [--port N]

serves the files of FOLDER and prints the base address and the CA file to
trust (for example through SSL_CERT_FILE).
"""

from __future__ import annotations

import argparse
import ssl
import tempfile
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Iterator

import trustme


@dataclass
class Answer:
    status: int = 200
    body: bytes = b""
    zeros: int = 0  # a body of this many zero bytes, generated while sent
    headers: dict[str, str] = field(default_factory=dict)

    def length(self) -> int:
        return self.zeros if self.zeros else len(self.body)

    def chunks(self) -> Iterator[bytes]:
        if not self.zeros:
            yield self.body
            return
        block = bytes(1 << 20)
        left = self.zeros
        while left:
            n = min(left, len(block))
            yield block[:n]
            left -= n


class HttpsFiles:
    """One HTTPS server on 127.0.0.1 with a certificate from a fresh test CA."""

    def __init__(self, host: str = "127.0.0.1", port: int = 0) -> None:
        self.host = host
        self._tmp = tempfile.TemporaryDirectory(prefix="https-files-")
        ca = trustme.CA()
        cert = ca.issue_cert(host)
        self.ca_file = Path(self._tmp.name) / "ca.pem"
        ca.cert_pem.write_to_path(str(self.ca_file))
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        cert.configure_cert(context)
        self.answers: dict[str, Answer] = {}
        self.requests: list[str] = []
        self._lock = threading.Lock()
        self._server = ThreadingHTTPServer((host, port), self._handler())
        self._server.daemon_threads = True
        self._server.socket = context.wrap_socket(self._server.socket, server_side=True)
        self.port = self._server.server_address[1]
        self._thread: threading.Thread | None = None

    # ------------------------------------------------------------ answers
    def url(self, path: str = "") -> str:
        return f"https://{self.host}:{self.port}{path}"

    def serve(self, path: str, body: bytes = b"", status: int = 200, zeros: int = 0) -> None:
        self.answers[path] = Answer(status=status, body=body, zeros=zeros)

    def redirect(self, path: str, location: str, status: int = 302) -> None:
        self.answers[path] = Answer(status=status, headers={"Location": location})

    def request_count(self) -> int:
        with self._lock:
            return len(self.requests)

    # ---------------------------------------------------------- lifecycle
    def start(self) -> "HttpsFiles":
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        self._server.shutdown()
        self._server.server_close()
        self._tmp.cleanup()

    def __enter__(self) -> "HttpsFiles":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def _handler(self) -> type[BaseHTTPRequestHandler]:
        files = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self) -> None:  # noqa: N802
                with files._lock:
                    files.requests.append(self.path)
                answer = files.answers.get(self.path, Answer(status=404, body=b"not found\n"))
                self.send_response(answer.status)
                for name, value in answer.headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(answer.length()))
                self.end_headers()
                try:
                    for chunk in answer.chunks():
                        self.wfile.write(chunk)
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    self.close_connection = True

            def log_message(self, *args: object) -> None:
                pass

        return Handler


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", type=Path)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = HttpsFiles(port=args.port)
    for path in sorted(p for p in args.folder.rglob("*") if p.is_file()):
        server.serve("/" + path.relative_to(args.folder).as_posix(), path.read_bytes())
    print(f"serving {server.url()} (CA file: {server.ca_file})", flush=True)
    server._server.serve_forever()


if __name__ == "__main__":
    main()
