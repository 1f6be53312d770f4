#!/usr/bin/env python3
"""Relay overhead of the streamed chat: the time from a fake OpenAI stream
writing an event to a client reading it, once through KELO's
POST /api/chat/stream and once straight from the fake.

    .venv/bin/python3 bench/relay.py [--events N] [--interval-ms MS]

Runs itself inside a private network namespace (scripts/netns) so that KELO
can take its usual port. The fake runs in its own process and stamps each
text delta with the monotonic clock at the moment it writes it; the client
stamps the moment it reads the event. Both use CLOCK_MONOTONIC, which is the
same clock for every process of the machine.
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import os
import re
import socket
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

from bench_env import KELO_PORT, own_network_namespace, print_machine

ROOT = Path(__file__).resolve().parents[1]
KEY = "sk-bench" + "b" * 40


def emitter(port_queue: multiprocessing.Queue[int], events: int, interval: float) -> None:
    """A minimal Responses stream: every request gets `events` deltas, each
    written alone and stamped as it is written, then the completed event."""
    srv = socket.create_server(("127.0.0.1", 0))
    port_queue.put(srv.getsockname()[1])
    while True:
        conn, _ = srv.accept()
        with conn:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            buf = b""
            while b"\r\n\r\n" not in buf:
                buf += conn.recv(65536)
            head, _, body = buf.partition(b"\r\n\r\n")
            length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
            while len(body) < length:
                body += conn.recv(65536)
            conn.sendall(
                b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
            )

            def chunk(text: str, conn: socket.socket = conn) -> None:
                data = text.encode()
                conn.sendall(b"%x\r\n%s\r\n" % (len(data), data))

            try:
                for _ in range(events):
                    time.sleep(interval)
                    stamp = time.monotonic_ns()
                    chunk(f'data: {{"type":"response.output_text.delta","delta":"{stamp}"}}\n\n')
                done = {
                    "type": "response.completed",
                    "response": {
                        "status": "completed",
                        "output": [
                            {"type": "message", "content": [{"type": "output_text", "text": "ok", "annotations": []}]}
                        ],
                    },
                }
                chunk("data: " + json.dumps(done) + "\n\n")
                conn.sendall(b"0\r\n\r\n")
            except OSError:
                pass


def read_stamps(host_port: tuple[str, int], request: bytes, pattern: re.Pattern[bytes]) -> list[int]:
    """Sends the request and returns, per stamped event, read time minus write time (ns)."""
    sock = socket.create_connection(host_port)
    sock.sendall(request)
    latencies: list[int] = []
    pending = b""
    with sock:
        while True:
            data = sock.recv(65536)
            now = time.monotonic_ns()
            if not data:
                break
            pending += data
            last = 0
            for m in pattern.finditer(pending):
                latencies.append(now - int(m.group(1)))
                last = m.end()
            pending = pending[last:]
    return latencies


def post(host: str, port: int, path: str, body: dict, headers: dict[str, str]) -> bytes:
    raw = json.dumps(body).encode()
    extra = "".join(f"{k}: {v}\r\n" for k, v in headers.items())
    return (
        f"POST {path} HTTP/1.1\r\nHost: {host}:{port}\r\nContent-Type: application/json\r\n{extra}"
        f"Content-Length: {len(raw)}\r\nConnection: close\r\n\r\n"
    ).encode() + raw


def summary(name: str, ns: list[int]) -> tuple[float, float]:
    ms = sorted(v / 1e6 for v in ns)
    p50 = statistics.median(ms)
    p99 = ms[min(len(ms) - 1, int(len(ms) * 0.99))]
    print(f"{name:<28} events {len(ms):>5}  median {p50:.3f} ms  p99 {p99:.3f} ms")
    return p50, p99


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--events", type=int, default=3000)
    parser.add_argument("--interval-ms", type=float, default=1.0)
    parser.add_argument("--rounds", type=int, default=5, help="alternating runs of both clients, pooled")
    args = parser.parse_args()
    own_network_namespace()

    ports: multiprocessing.Queue[int] = multiprocessing.Queue()
    fake = multiprocessing.Process(target=emitter, args=(ports, args.events, args.interval_ms / 1000), daemon=True)
    fake.start()
    fake_port = ports.get(timeout=10)

    binary = os.environ.get("KELO_BIN", str(ROOT / "build" / "release" / "KELO"))
    data = tempfile.mkdtemp(prefix="kelo-bench-")
    env = {
        **os.environ,
        "KELO_HEADLESS": "1",
        "KELO_DATA_DIR": data,
        "OPENAI_API_KEY": KEY,
        "KELO_OPENAI_BASE_URL": f"http://127.0.0.1:{fake_port}/v1",
    }
    kelo = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        token = ""
        for _ in range(200):
            try:
                with socket.create_connection(("127.0.0.1", KELO_PORT)) as s:
                    s.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{KELO_PORT}\r\nConnection: close\r\n\r\n".encode())
                    page = b""
                    while chunk := s.recv(65536):
                        page += chunk
                m = re.search(rb'name="kelo-session" content="([0-9a-f]{64})"', page)
                if m:
                    token = m.group(1).decode()
                    break
            except OSError:
                pass
            time.sleep(0.05)
        assert token, "KELO did not start"

        turn = {"messages": [{"role": "user", "content": "bench"}], "search": False}
        print_machine()
        direct: list[int] = []
        relayed: list[int] = []
        per_round: list[float] = []
        for _ in range(args.rounds):
            before = len(direct), len(relayed)
            direct += read_stamps(
                ("127.0.0.1", fake_port),
                post("127.0.0.1", fake_port, "/v1/responses", {"stream": True}, {"Authorization": "Bearer " + KEY}),
                re.compile(rb'"delta":"(\d+)"'),
            )
            relayed += read_stamps(
                ("127.0.0.1", KELO_PORT),
                post("127.0.0.1", KELO_PORT, "/api/chat/stream", turn, {"X-KELO-SESSION": token}),
                re.compile(rb'"type":"delta","text":"(\d+)"'),
            )
            per_round.append((statistics.median(relayed[before[1] :]) - statistics.median(direct[before[0] :])) / 1e6)
        print(f"{args.rounds} x {args.events} events, one every {args.interval_ms} ms")
        d50, d99 = summary("client reading the fake", direct)
        r50, r99 = summary("client reading through KELO", relayed)
        print(
            f"overhead of the relay: median +{r50 - d50:.3f} ms (x{r50 / d50:.1f}), "
            f"p99 +{r99 - d99:.3f} ms (x{r99 / d99:.1f})"
        )
        print(
            "median overhead per round: "
            + ", ".join(f"+{v:.3f}" for v in per_round)
            + f" ms; median of the rounds +{statistics.median(per_round):.3f} ms"
        )
    finally:
        kelo.terminate()
        kelo.wait(10)
        fake.terminate()


if __name__ == "__main__":
    main()
