"""The one way the worker talks to its SQLite database, and its schema versions.

Every unit of work opens its own connection (rows addressable by column
name, 20-second busy wait), commits when the block ends normally, rolls back
when it raises, and always closes. Writers that must exclude each other ask
for an immediate transaction, which takes the write lock up front.

The schema's version is the database's `PRAGMA user_version`. Migrations
form one ordered list numbered 1, 2, 3, ...; each one still missing runs in
its own immediate transaction together with the raise of `user_version`, so
a database is always at exactly one version and is upgraded in place, never
recreated. A database that an earlier worker made without versions is at 0.
"""

from __future__ import annotations

import sqlite3
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

BUSY_TIMEOUT_SECONDS = 20.0


class Database:
    def __init__(self, path: Path) -> None:
        self.path = path

    @contextmanager
    def unit(self, *, immediate: bool = False) -> Iterator[sqlite3.Connection]:
        conn = sqlite3.connect(self.path, timeout=BUSY_TIMEOUT_SECONDS, isolation_level=None)
        try:
            conn.row_factory = sqlite3.Row
            conn.execute("BEGIN IMMEDIATE" if immediate else "BEGIN")
            try:
                yield conn
            except BaseException:
                if conn.in_transaction:
                    conn.execute("ROLLBACK")
                raise
            if conn.in_transaction:
                conn.execute("COMMIT")
        finally:
            conn.close()

    def table_exists(self, conn: sqlite3.Connection, name: str) -> bool:
        row = conn.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", (name,)).fetchone()
        return row is not None


@dataclass(frozen=True)
class Migration:
    """Schema version `version`: what `apply` does to a database at the version before."""

    version: int
    name: str
    apply: Callable[[sqlite3.Connection], None]


def script(sql: str) -> Callable[[sqlite3.Connection], None]:
    """A migration step that runs the statements of `sql` one by one, inside the caller's transaction."""
    statements: list[str] = []
    pending = ""
    for line in sql.splitlines(keepends=True):
        pending += line
        if sqlite3.complete_statement(pending):
            statements.append(pending.strip())
            pending = ""
    if pending.strip():
        raise ValueError(f"incomplete SQL statement in migration: {pending.strip()[:80]}")

    def apply(conn: sqlite3.Connection) -> None:
        for statement in statements:
            conn.execute(statement)

    return apply


def schema_version(db: Database) -> int:
    with db.unit() as conn:
        return int(conn.execute("PRAGMA user_version").fetchone()[0])


def migrate(db: Database, migrations: Sequence[Migration]) -> int:
    """Bring the database up to the last migration; returns the version it ends at."""
    for number, migration in enumerate(migrations, start=1):
        if migration.version != number:
            raise ValueError(f"migration {migration.name!r} is numbered {migration.version}, expected {number}")
    for migration in migrations:
        with db.unit(immediate=True) as conn:
            # Read under the write lock: another process may have migrated meanwhile.
            if int(conn.execute("PRAGMA user_version").fetchone()[0]) >= migration.version:
                continue
            migration.apply(conn)
            conn.execute(f"PRAGMA user_version = {migration.version:d}")
    return schema_version(db)
