"""Fixtures that every suite under tests/ may use: the fakes' and the stand-in worker's."""

pytest_plugins = ("fake_fixtures", "worker_stub")
