"""The worker's memory while it receives a 1 GiB upload.

Starts a real worker (uvicorn server:app) on a temporary data root, sends a
1 GiB multipart upload in 1 MiB pieces over a raw socket and samples the
worker's resident memory (/proc/PID/status) every 20 ms meanwhile. Prints
the resident memory before, the highest sample during the upload, the
kernel's high-water mark (VmHWM) afterwards, and the upload's throughput.
The job itself then fails quickly (the bytes are no video) and removes the
source.

    scripts/netns .venv/bin/python3 bench/worker_upload.py [--mib 1024]
"""

from __future__ import annotations

import argparse
import shutil
import socket
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [
    str(ROOT / "clips-worker"),
    str(ROOT / "clips-worker" / "tests" / "helpers"),
    str(ROOT / "tests" / "fakes"),
]

from live_worker import upload_head  # noqa: E402
from worker_process import WorkerProcess  # noqa: E402

KEY = "sk-bench-0123456789abcdefghij"
PIECE = 1 << 20


def memory_kib(pid: int, field: str) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise KeyError(field)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--mib", type=int, default=1024)
    args = parser.parse_args()
    size = args.mib * PIECE
    scratch = Path(tempfile.mkdtemp(prefix="kelo-bench-upload-"))
    worker = WorkerProcess(scratch, OPENAI_API_KEY=KEY)
    try:
        worker.start()
        assert worker.process is not None
        pid = worker.process.pid
        token = worker.token()
        idle = memory_kib(pid, "VmRSS")
        peak = [idle]
        done = threading.Event()

        def sample() -> None:
            while not done.is_set():
                peak[0] = max(peak[0], memory_kib(pid, "VmRSS"))
                time.sleep(0.02)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        head, preamble, _ = upload_head(worker.port, token, "big.mp4", size)
        block = bytes(range(256)) * (PIECE // 256)
        began = time.monotonic()
        with socket.create_connection(("127.0.0.1", worker.port), timeout=120) as conn:
            conn.sendall(head + preamble)
            for _ in range(size // PIECE):
                conn.sendall(block)
            conn.sendall(b"\r\n--b--\r\n")
            reply = conn.recv(65536).decode(errors="replace")
        seconds = time.monotonic() - began
        done.set()
        sampler.join()
        if not reply.startswith("HTTP/1.1 200"):
            raise SystemExit(f"upload refused: {reply}")
        hwm = memory_kib(pid, "VmHWM")
        print(f"upload: {args.mib} MiB in {seconds:.1f} s ({args.mib / seconds:.0f} MiB/s)")
        print(
            f"worker resident memory: idle {idle / 1024:.1f} MiB, "
            f"highest during upload {peak[0] / 1024:.1f} MiB, high-water mark {hwm / 1024:.1f} MiB"
        )
        deadline = time.monotonic() + 30
        while any(p.is_file() for p in (scratch / "work").iterdir()) and time.monotonic() < deadline:
            time.sleep(0.1)
        left = [p.name for p in (scratch / "work").iterdir() if p.is_file()]
        print("source removed after the failed job" if not left else f"left in work: {left}")
    finally:
        worker.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
