"""The worker's HTTP door: uvicorn with limits on what a client may hold.

- A connection must complete a request's head within `HEAD_DEADLINE`
  seconds of being accepted (and of its previous reply); one that sends
  nothing after a reply is closed after `KEEP_ALIVE` seconds.
- At most `connection_cap()` connections are open: a new one beyond the cap
  closes the connection that has waited longest without a request in
  progress, or is closed itself when every connection is busy. The cap
  leaves room below the process's descriptor limit for the worker's own
  files and for one turn of accepted sockets (`ACCEPT_BATCH`).
- A request followed by a half-close is answered before the connection is
  closed.
- Running out of descriptors while accepting is logged once until a
  connection is accepted again.
"""

from __future__ import annotations

import asyncio
import logging
import resource
import time
from typing import Any

import h11
import uvicorn
from uvicorn.protocols.http.h11_impl import H11Protocol

HEAD_DEADLINE = 10.0
KEEP_ALIVE = 5.0
MAX_CONNECTIONS = 512
# The listen backlog, which is also how many sockets one turn of the event
# loop accepts before any of them is seen here.
ACCEPT_BATCH = 64
# Descriptors kept for the database, uploads, renders, pipes and logs.
RESERVED_DESCRIPTORS = 128
MIN_CONNECTIONS = 8

EXHAUSTED = "Too many open files: new connections wait until some are closed."
_ACCEPT_FAILED = "socket.accept() out of system resource"

log = logging.getLogger("uvicorn.error")


def connection_cap(descriptor_limit: int | None = None) -> int:
    """How many connections may be open at once under the descriptor limit."""
    if descriptor_limit is None:
        descriptor_limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if descriptor_limit == resource.RLIM_INFINITY:
        return MAX_CONNECTIONS
    room = descriptor_limit - RESERVED_DESCRIPTORS - ACCEPT_BATCH
    return max(MIN_CONNECTIONS, min(MAX_CONNECTIONS, room))


class AcceptFailures:
    """The event loop's exception handler: an accept that failed for want of
    descriptors is logged once, until `recovered()` says one succeeded."""

    def __init__(self) -> None:
        self.reported = False

    def __call__(self, loop: asyncio.AbstractEventLoop, context: dict[str, Any]) -> None:
        if context.get("message") == _ACCEPT_FAILED:
            if not self.reported:
                self.reported = True
                log.error("%s (%s)", EXHAUSTED, context.get("exception"))
            return
        loop.default_exception_handler(context)

    def recovered(self) -> None:
        self.reported = False


ACCEPT_FAILURES = AcceptFailures()


class WorkerHTTP(H11Protocol):
    """uvicorn's HTTP/1.1 protocol with the deadlines, cap and half-close above."""

    cap = 0  # set from the descriptor limit when the server is configured

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.waiting_since = time.monotonic()
        self.head_timer: asyncio.TimerHandle | None = None
        self.peer_finished = False

    # A connection is idle while it has no request whose reply is unfinished.
    def busy(self) -> bool:
        return self.cycle is not None and not self.cycle.response_complete

    def connection_made(self, transport: asyncio.Transport) -> None:  # type: ignore[override]
        super().connection_made(transport)
        ACCEPT_FAILURES.recovered()
        self.arm_head_deadline()
        open_ = [c for c in self.connections if isinstance(c, WorkerHTTP) and not c.transport.is_closing()]
        if len(open_) > (self.cap or connection_cap()):
            idle = [c for c in open_ if c is not self and not c.busy()]
            oldest = min(idle, key=lambda c: c.waiting_since, default=self)
            oldest.drop()

    def connection_lost(self, exc: Exception | None) -> None:
        self.cancel_head_deadline()
        super().connection_lost(exc)

    def arm_head_deadline(self) -> None:
        self.cancel_head_deadline()
        self.waiting_since = time.monotonic()
        self.head_timer = self.loop.call_later(HEAD_DEADLINE, self.head_deadline_passed)

    def cancel_head_deadline(self) -> None:
        if self.head_timer is not None:
            self.head_timer.cancel()
            self.head_timer = None

    def head_deadline_passed(self) -> None:
        self.head_timer = None
        if not self.busy():
            self.drop()

    def drop(self) -> None:
        """Closes an idle connection without a reply."""
        self.cancel_head_deadline()
        if self.transport.is_closing():
            return
        if self.conn.our_state not in (h11.ERROR, h11.CLOSED, h11.MUST_CLOSE):
            try:
                self.conn.send(h11.ConnectionClosed())
            except h11.LocalProtocolError:
                pass
        self.transport.close()

    def handle_events(self) -> None:
        before = self.cycle
        super().handle_events()
        if self.cycle is not before:  # a request's head is complete
            self.cancel_head_deadline()

    def eof_received(self) -> bool | None:  # type: ignore[override]
        # The client has sent all it will: a request it sent whole is still
        # answered; anything else ends here.
        self.peer_finished = True
        if self.busy() and not self.cycle.more_body:
            return True
        return None

    def on_response_complete(self) -> None:
        if not self.transport.is_closing():
            self.arm_head_deadline()
        super().on_response_complete()
        if self.peer_finished and not self.busy():
            self.drop()


def server_config(app: Any, host: str, port: int, **options: Any) -> uvicorn.Config:
    """uvicorn's configuration for the worker's door."""
    WorkerHTTP.cap = connection_cap()
    return uvicorn.Config(
        app,
        host=host,
        port=port,
        http=WorkerHTTP,
        ws="none",
        backlog=ACCEPT_BATCH,
        timeout_keep_alive=int(KEEP_ALIVE),
        access_log=False,
        **options,
    )


async def serve(config: uvicorn.Config) -> None:
    """Runs the server on the current event loop until it is told to stop."""
    asyncio.get_running_loop().set_exception_handler(ACCEPT_FAILURES)
    await uvicorn.Server(config).serve()
