"""A small S3-compatible object store: PUT, GET (whole or by Range, also on a
presigned address) and DELETE of objects addressed path-style as
``/{bucket}/{key}``, with keys of one or two path segments.

Writes must be signed (an ``AWS4-HMAC-SHA256`` Authorization header); reads
must be signed or presigned (``X-Amz-Signature`` in the query, whose
``X-Amz-Expires`` is kept in ``presigned_expiries``). Signatures are not
checked. ``S3Store.install(fake, prefix)`` adds the endpoints to any fake
(under a host prefix for the platform fake); ``S3Fake`` runs it alone:

    python tests/fakes/s3_fake.py [--port N]
"""

from __future__ import annotations

import argparse
import re
import threading

from fake_server import FakeServer, RecordedRequest, Reply


def _error(status: int, code: str) -> Reply:
    body = f'<?xml version="1.0" encoding="UTF-8"?><Error><Code>{code}</Code></Error>'
    return Reply(status=status, body=body, headers={"Content-Type": "application/xml"})


class S3Store:
    def __init__(self) -> None:
        self.objects: dict[tuple[str, str], bytes] = {}
        self.deleted: list[tuple[str, str]] = []
        self.presigned_expiries: list[int] = []
        self._lock = threading.Lock()

    def install(self, fake: FakeServer, prefix: str = "") -> None:
        for pattern in ("/{bucket}/{key}", "/{bucket}/{folder}/{key}"):
            fake.add_route("PUT", prefix + pattern, self._put)
            fake.add_route("GET", prefix + pattern, self._get)
            fake.add_route("DELETE", prefix + pattern, self._delete)

    @staticmethod
    def _address(params: dict[str, str]) -> tuple[str, str]:
        key = f"{params['folder']}/{params['key']}" if "folder" in params else params["key"]
        return params["bucket"], key

    @staticmethod
    def _signed(req: RecordedRequest) -> bool:
        return (req.header("Authorization") or "").startswith("AWS4-HMAC-SHA256 ")

    def _put(self, req: RecordedRequest, params: dict[str, str]) -> Reply:
        if not self._signed(req):
            return _error(403, "AccessDenied")
        with self._lock:
            self.objects[self._address(params)] = req.body
        return Reply(status=200, body=b"", headers={"ETag": '"fake"'})

    def _get(self, req: RecordedRequest, params: dict[str, str]) -> Reply:
        query = req.query_values()
        if "X-Amz-Signature" in query:
            self.presigned_expiries.append(int(query.get("X-Amz-Expires", ["0"])[0]))
        elif not self._signed(req):
            return _error(403, "AccessDenied")
        with self._lock:
            data = self.objects.get(self._address(params))
        if data is None:
            return _error(404, "NoSuchKey")
        wanted = re.fullmatch(r"bytes=(\d+)-(\d*)", req.header("Range") or "")
        headers = {"Content-Type": "video/mp4"}
        if not wanted:
            return Reply(status=200, body=data, headers=headers)
        first = int(wanted.group(1))
        last = min(int(wanted.group(2)) if wanted.group(2) else len(data) - 1, len(data) - 1)
        headers["Content-Range"] = f"bytes {first}-{last}/{len(data)}"
        return Reply(status=206, body=data[first : last + 1], headers=headers)

    def _delete(self, req: RecordedRequest, params: dict[str, str]) -> Reply:
        if not self._signed(req):
            return _error(403, "AccessDenied")
        with self._lock:
            self.objects.pop(self._address(params), None)
            self.deleted.append(self._address(params))
        return Reply(status=204, body=b"")


class S3Fake(FakeServer):
    name = "s3"

    def __init__(self, host: str = "127.0.0.1", port: int = 0) -> None:
        super().__init__(host, port)
        self.store = S3Store()
        self.store.install(self)


def main() -> None:
    parser = argparse.ArgumentParser(description="A small S3-compatible object store.")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    fake = S3Fake(port=args.port).start()
    print(f"serving {fake.base_url}", flush=True)
    fake.serve_forever()


if __name__ == "__main__":
    main()
