"""An HTTPS file server with its own test certificate authority.

Serves fixed answers by exact path: file bodies (large ones as a run of
zeros sent in pieces, never held whole), redirects and error statuses, on the
shared fake machinery (request log, scripts, ``/_fake/`` controls). Used as a
fixture (``with HttpsFiles() as f: ...``; trust ``f.ca_file``, for example
through SSL_CERT_FILE) or alone:

    python tests/fakes/https_files.py FOLDER [--port N]

serves the files of FOLDER and prints the base address and the CA file.
"""

from __future__ import annotations

import argparse
import socket
import ssl
import tempfile
from pathlib import Path

import trustme

from fake_server import FakeServer, Reply

BLOCK = bytes(1 << 20)


class HttpsFiles(FakeServer):
    name = "https-files"

    def __init__(self, host: str = "127.0.0.1", port: int = 0) -> None:
        super().__init__(host, port)
        self._tmp = tempfile.TemporaryDirectory(prefix="https-files-")
        ca = trustme.CA()
        self.ca_file = Path(self._tmp.name) / "ca.pem"
        ca.cert_pem.write_to_path(str(self.ca_file))
        self._tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ca.issue_cert(host).configure_cert(self._tls)

    @property
    def base_url(self) -> str:
        return f"https://{self.host}:{self.port}"

    def url(self, path: str) -> str:
        return self.base_url + path

    def wrap_socket(self, sock: socket.socket) -> socket.socket:
        return self._tls.wrap_socket(sock, server_side=True)

    def answer(self, path: str, reply: Reply) -> None:
        """Answers every GET of path with reply (the latest answer wins)."""
        self._routes = [r for r in self._routes if r.pattern != path]
        self.add_route("GET", path, lambda req, params: reply)

    def serve(self, path: str, body: bytes = b"", zeros: int = 0) -> None:
        """A file: body, or a run of zeros of that many bytes."""
        if zeros:
            pieces: list = [BLOCK] * (zeros // len(BLOCK)) + [bytes(zeros % len(BLOCK))]
            self.answer(path, Reply(pieces=pieces, headers={"Content-Type": "application/zip"}))
        else:
            self.answer(path, Reply(body=body, headers={"Content-Type": "application/zip"}))

    def redirect(self, path: str, location: str, status: int = 302) -> None:
        self.answer(path, Reply(status=status, body=b"", headers={"Location": location}))

    def stop(self) -> None:
        super().stop()
        self._tmp.cleanup()


def main() -> None:
    parser = argparse.ArgumentParser(description="Serves a folder's files over HTTPS.")
    parser.add_argument("folder", type=Path)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = HttpsFiles(port=args.port).start()
    for path in sorted(p for p in args.folder.rglob("*") if p.is_file()):
        server.serve("/" + path.relative_to(args.folder).as_posix(), path.read_bytes())
    print(f"serving {server.base_url} (CA file: {server.ca_file})", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
