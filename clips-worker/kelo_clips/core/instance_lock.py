"""One worker per data root.

The worker holds an exclusive lock on `.local/worker.lock` for as long as the
process lives. A second worker started on the same data root finds the lock
taken and stops before it repairs or even opens the database, so it can
never mark the running worker's uploads as interrupted.
"""

from __future__ import annotations

import fcntl
import os
from pathlib import Path

LOCK_NAME = "worker.lock"


class AnotherWorkerRunning(Exception):
    pass


class InstanceLock:
    def __init__(self, local_dir: Path) -> None:
        self.path = local_dir / LOCK_NAME
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            raise AnotherWorkerRunning(
                f"Another clips worker is already using the data folder {local_dir.parent}."
            ) from None
        except BaseException:
            os.close(fd)
            raise
        self._fd: int | None = fd
        os.ftruncate(fd, 0)
        os.write(fd, f"{os.getpid()}\n".encode())

    def release(self) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None
