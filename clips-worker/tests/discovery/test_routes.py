"""Discovery routes over a real worker: replies and the statuses of refusals."""

from __future__ import annotations

from collections.abc import Iterator
from pathlib import Path

import pytest

from discovery_fake import DiscoveryFake, Reply
from kelo_clips.discovery import providers as provider_searches
from kelo_clips.discovery.providers import UNAVAILABLE
from kelo_clips.discovery.ranking import PATTERN
from live_worker import LiveWorker


@pytest.fixture
def live(tmp_path: Path, providers: DiscoveryFake, monkeypatch: pytest.MonkeyPatch) -> Iterator[LiveWorker]:
    monkeypatch.setenv("KELO_CLIPS_DATA_DIR", str(tmp_path / "data"))
    monkeypatch.setenv("KELO_DISABLE_SCHEDULER", "1")
    worker = LiveWorker()
    yield worker
    worker.close()


def test_settings_scan_and_picks(live: LiveWorker, providers: DiscoveryFake, monkeypatch: pytest.MonkeyPatch) -> None:
    default = {"query": "storytelling", "provider": "youtube", "enabled": False, "twitch_configured": False}
    assert live.get("/api/discovery").json() == {"settings": {**default, "pattern": PATTERN}, "results": {"items": []}}

    for request, detail in [
        ({"json": {"provider": "youtube", "query": ""}}, "Choose a topic first."),
        ({"data": "not json"}, "Send the request as a JSON object."),
    ]:
        reply = live.post("/api/discovery/settings", **request)
        assert (reply.status_code, reply.json()) == (400, {"detail": detail})

    reply = live.post("/api/discovery/settings", json={"provider": "movies", "query": "noir", "enabled": True})
    assert reply.json()["provider"] == "movies"
    providers.archive_docs = [{"identifier": "noir1", "title": "Noir", "downloads": 10}]
    scan = live.post("/api/discovery/scan")
    assert scan.status_code == 200 and [i["url"] for i in scan.json()["items"]] == ["https://archive.org/details/noir1"]
    assert live.get("/api/discovery").json()["results"] == scan.json()
    assert live.post("/api/discovery/scan").json()["cached"] is True

    # Failures: the provider's own status, an unreachable provider, a fault.
    providers.script("GET", "/advancedsearch.php", Reply(429))
    live.post("/api/discovery/settings", json={"provider": "movies", "query": "other"})
    reply = live.post("/api/discovery/scan")
    assert (reply.status_code, reply.json()["detail"]) == (
        502,
        "Source service unavailable (HTTP 429). Check its connection and try later.",
    )
    monkeypatch.setattr(provider_searches, "movies", lambda _query: 1 / 0)
    live.post("/api/discovery/settings", json={"provider": "movies", "query": "third"})
    reply = live.post("/api/discovery/scan")
    assert (reply.status_code, reply.json()) == (502, {"detail": UNAVAILABLE})


def test_the_discovery_loop_and_the_assistant_reach_the_running_service(
    live: LiveWorker, providers: DiscoveryFake
) -> None:
    loop = live.state.discovery_loop
    assert [step.__name__ for step in loop.steps][:1] == ["discovery.automatic_scan"]
    live.post("/api/discovery/settings", json={"provider": "movies", "query": "noir", "enabled": True})
    loop.run_once()
    loop.run_once()
    assert len(providers.requests("/advancedsearch.php")) == 1
    assert live.post("/api/assistant/discover_sources", json={}).json()["cached"] is True
    assert live.post("/api/assistant/source_picks", json={}).json() == live.get("/api/discovery").json()
