"""A local fake of the update server, over HTTPS with its own test
certificate authority.

Serves the manifest at ``/updates/latest.json`` and setup programs at
``/downloads/{version}/KELO-Setup``. ``publish(version, data)`` puts a setup
program online and points the manifest at it (with its true digest);
``manifest`` can then be changed or replaced freely, and any endpoint can be
scripted (fake_server.py). KELO trusts the fake through SSL_CERT_FILE set to
``ca_file``; the manifest's address rule wants port 443, so tests run it in
their own network namespace. Alone:

    python tests/fakes/update_server.py [--port 443] [--setup FILE --version V]

prints the base address and the CA file.
"""

from __future__ import annotations

import argparse
import hashlib
import socket
import ssl
import tempfile
from pathlib import Path
from typing import Any

import trustme

from fake_server import FakeServer, RecordedRequest, Reply

__all__ = ["UpdateServer", "Reply"]


class UpdateServer(FakeServer):
    name = "update-server"

    def __init__(self, host: str = "127.0.0.1", port: int = 443) -> None:
        super().__init__(host, port)
        self._tmp = tempfile.TemporaryDirectory(prefix="update-server-")
        ca = trustme.CA()
        self.ca_file = Path(self._tmp.name) / "ca.pem"
        ca.cert_pem.write_to_path(str(self.ca_file))
        self._tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ca.issue_cert(host).configure_cert(self._tls)
        self.manifest: dict[str, Any] | None = None
        self.files: dict[str, bytes] = {}
        self.add_route("GET", "/updates/latest.json", self._latest)
        self.add_route("GET", "/downloads/{version}/KELO-Setup", self._download)

    @property
    def base_url(self) -> str:
        return f"https://{self.host}" + ("" if self.port == 443 else f":{self.port}")

    def wrap_socket(self, sock: socket.socket) -> socket.socket:
        return self._tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)

    def publish(self, version: str, data: bytes, notes: str = "") -> dict[str, Any]:
        path = f"/downloads/{version}/KELO-Setup"
        self.files[path] = data
        self.manifest = {
            "version": version,
            "url": self.base_url + path,
            "sha256": hashlib.sha256(data).hexdigest(),
            "notes": notes,
        }
        return self.manifest

    def configure(self, state: dict[str, Any]) -> None:
        """``{"manifest": {...}}`` replaces the manifest."""
        if "manifest" in state:
            self.manifest = state["manifest"]

    def _latest(self, req: RecordedRequest, params: dict[str, str]) -> Reply:
        if self.manifest is None:
            return Reply(status=404, body="no release")
        return Reply(body=self.manifest)

    def _download(self, req: RecordedRequest, params: dict[str, str]) -> Reply:
        data = self.files.get(req.path)
        if data is None:
            return Reply(status=404, body="not found")
        return Reply(body=data, headers={"Content-Type": "application/octet-stream"})

    def stop(self) -> None:
        super().stop()
        self._tmp.cleanup()


def main() -> None:
    parser = argparse.ArgumentParser(description="A local fake of the update server.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--setup", type=Path, help="a setup program to publish")
    parser.add_argument("--version", default="99.0.0")
    args = parser.parse_args()
    server = UpdateServer(args.host, args.port)
    server.start()
    if args.setup:
        server.publish(args.version, args.setup.read_bytes())
    print(f"Update server fake listening on {server.base_url} (CA file {server.ca_file})", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
