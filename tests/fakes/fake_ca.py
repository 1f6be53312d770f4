"""A test certificate authority shared by the TLS fakes of one process.

Clients trust it through the usual variables (``trust_env()`` gives them:
REQUESTS_CA_BUNDLE and SSL_CERT_FILE for requests and OpenSSL, AWS_CA_BUNDLE
for the S3 client), so fakes can answer as real host names over real TLS and
a client's https and host rules are exercised as they stand.
"""

from __future__ import annotations

import ssl
import tempfile
import threading
from pathlib import Path

import trustme

_lock = threading.Lock()
_shared: FakeAuthority | None = None


class FakeAuthority:
    def __init__(self) -> None:
        self._ca = trustme.CA()
        self._folder = tempfile.TemporaryDirectory(prefix="fake-ca-")
        self.ca_file = Path(self._folder.name) / "ca.pem"
        self._ca.cert_pem.write_to_path(str(self.ca_file))

    def server_context(self, *host_names: str) -> ssl.SSLContext:
        """A server context with one certificate for all these names."""
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self._ca.issue_cert(*host_names).configure_cert(context)
        return context

    def trust_env(self) -> dict[str, str]:
        path = str(self.ca_file)
        return {"REQUESTS_CA_BUNDLE": path, "SSL_CERT_FILE": path, "AWS_CA_BUNDLE": path}


def authority() -> FakeAuthority:
    """The process's one test authority, made on first use."""
    global _shared
    with _lock:
        if _shared is None:
            _shared = FakeAuthority()
        return _shared
