"""Scans against the providers' fake: searches, the cache, the daily budget,
connection failures and the automatic scan."""

from __future__ import annotations

import threading
import time
from datetime import timedelta

import pytest

from discovery_fake import DiscoveryFake, Reply
from kelo_clips.core import errors
from kelo_clips.discovery import service, tables
from kelo_clips.discovery.providers import ARCHIVE_COLLECTION, TWITCH_MISSING, TWITCH_REJECTED, UNAVAILABLE
from kelo_clips.discovery.ranking import PATTERN
from kelo_clips.discovery.service import Discovery, SettingsChange, SourceSettings


def connect_youtube(discovery: Discovery, token: str = "youtube-access-token", **record) -> None:
    saved = {"access_token": token, "expires_in": 3600, "saved_at": int(time.time()), "refresh_token": "r"}
    discovery.vault.save("youtube", {**saved, **record})


def video(number: int, hours_old: float, views: int | None, clock, **extra) -> dict:
    published = (clock.now() - timedelta(hours=hours_old)).isoformat().replace("+00:00", "Z")
    entry = {
        "id": f"video{number:06d}",
        "title": f"Story {number}",
        "channel_id": f"channel{number % 2}",
        "channel_title": f"Channel {number % 2}",
        "published_at": published,
        **extra,
    }
    if views is not None:
        entry["views"] = views
    return entry


def urls(result: dict) -> list[str]:
    return [item["url"] for item in result["items"]]


def budget(discovery: Discovery) -> list[tuple[str, int]]:
    with discovery.db.unit() as conn:
        return [(row["day"], row["count"]) for row in conn.execute("SELECT day, count FROM source_budget ORDER BY day")]


def test_youtube_scan_ranks_measured_videos_and_keeps_the_best_five(
    discovery: Discovery, providers: DiscoveryFake, clock
) -> None:
    connect_youtube(discovery)
    providers.youtube_videos = [
        video(1, 200, 100, clock),
        video(2, 2, 50000, clock, likes=4000, comments=300),
        video(3, 30, 9000, clock, likes=10),
        video(4, 1, 100000, clock, live="live"),
        video(5, 5, 100000, clock, live="upcoming"),
        video(6, 300, None, clock),
        video(7, 48, 2000, clock),
        video(8, 100, 800, clock),
        video(9, 12, 20000, clock, likes=100),
    ]
    providers.youtube_subscribers = {"channel0": 1000, "channel1": None}
    discovery.save_settings(SettingsChange.of({"provider": "youtube", "query": "  true crime  ", "enabled": "yes"}))

    result = discovery.scan()

    search = providers.requests("/youtube/v3/search")[0].query_values()
    assert {k: v[0] for k, v in search.items()} == {
        "part": "snippet",
        "type": "video",
        "q": "true crime",
        "maxResults": "20",
        "order": "viewCount",
        "publishedAfter": "2026-02-16T15:00:00Z",
        "videoDuration": "medium",
    }
    assert providers.requests("/youtube/v3/channels")[0].query_values()["id"] == ["channel0,channel1"]
    assert result["checked"] == 7  # the live and the upcoming broadcast are skipped
    assert [item["title"] for item in result["items"]] == ["Story 2", "Story 9", "Story 7", "Story 3", "Story 8"]
    best = result["items"][0]
    assert best == {
        "url": "https://www.youtube.com/watch?v=video000002",
        "platform": "youtube",
        "title": "Story 2",
        "creator": "Channel 0",
        "published_at": "2026-03-02T13:00:00Z",
        "views": 50000,
        "likes": 4000,
        "comments": 300,
        "subscribers": 1000,
        "score": 100,
        "signals": ["traction", "freshness", "engagement", "channel_scale"],
        "reason": "traction · freshness · engagement · channel scale",
        "confidence": "more signals",
    }
    assert "subscribers" not in result["items"][1]  # a hidden count is left out
    assert (result["created_at"], result["pattern"], result["config"]) == (
        "2026-03-02T15:00:00+00:00",
        PATTERN,
        {"query": "true crime", "provider": "youtube"},
    )
    assert "cached" not in result
    assert discovery.overview() == {"settings": discovery.settings_view(), "results": result}
    assert discovery.settings_view()["enabled"] is False  # only exactly true enables


def test_budget_cache_and_imported_sources(discovery: Discovery, providers: DiscoveryFake, clock) -> None:
    connect_youtube(discovery)
    providers.youtube_videos = [video(1, 10, 500, clock), video(2, 20, 5000, clock)]
    first = discovery.scan(SourceSettings("youtube", "topic 0"))

    # Imported sources leave the stored picks and the cached answers.
    with discovery.db.unit() as conn:
        tables.claim_import(conn, "https://www.youtube.com/watch?v=video000002", "a" * 18, "2026-03-02T15:00:00+00:00")
    clock.advance(hours=5, minutes=59)
    cached = discovery.scan(SourceSettings("youtube", "topic 0"))
    assert cached == {**first, "items": first["items"][1:], "cached": True}
    assert urls(discovery.overview()["results"]) == []  # the saved settings have another query

    for number in range(1, 8):
        discovery.scan(SourceSettings("youtube", f"topic {number}"))
    assert budget(discovery) == [("2026-03-02", 8)]
    searches = len(providers.requests("/youtube/v3/search"))
    with pytest.raises(service.ScanRefused, match="^Daily discovery budget used"):
        discovery.scan(SourceSettings("youtube", "topic 8"))
    # A cached answer is still given and costs nothing.
    assert discovery.scan(SourceSettings("youtube", "topic 7"))["cached"] is True
    assert len(providers.requests("/youtube/v3/search")) == searches
    assert budget(discovery) == [("2026-03-02", 8)]

    # The next day has its own budget; a charge stands when the search fails.
    clock.advance(days=1)
    providers.script("GET", "/youtube/v3/search", Reply(503, {"error": {"code": 503}}))
    with pytest.raises(errors.UpstreamFailure) as failed:
        discovery.scan(SourceSettings("youtube", "topic 0"))
    assert failed.value.detail == "Source service unavailable (HTTP 503). Check its connection and try later."
    assert budget(discovery) == [("2026-03-02", 8), ("2026-03-03", 1)]
    # Rows older than a week are dropped as the budget is charged.
    clock.advance(days=8)
    discovery.scan(SourceSettings("youtube", "topic 0"))
    assert budget(discovery) == [("2026-03-11", 1)]


def test_twitch_scan(discovery: Discovery, providers: DiscoveryFake, clock) -> None:
    twitch = SourceSettings("twitch", "")
    with pytest.raises(service.ScanRefused, match=f"^{TWITCH_MISSING}$"):
        discovery.scan(twitch)
    with pytest.raises(service.ScanRefused, match="^Enter both Twitch credentials.$"):
        discovery.save_settings(SettingsChange.of({"provider": "twitch", "query": "", "client_id": "only-the-id"}))
    discovery.save_settings(SettingsChange.of({"provider": "twitch", "client_id": " wrong ", "client_secret": " app "}))
    assert discovery.vault.get("discovery_twitch") == {"client_id": "wrong", "client_secret": "app"}
    with pytest.raises(service.ScanRefused, match=f"^{TWITCH_REJECTED}$"):
        discovery.scan(twitch)

    client_id, secret = providers.twitch_app
    view = discovery.save_settings(
        SettingsChange.of({"provider": "twitch", "query": "", "client_id": client_id, "client_secret": secret})
    )
    assert view["twitch_configured"] is True and "client_secret" not in view
    providers.twitch_top_game = "509658"
    providers.twitch_categories = {"Just Chatting": "509658", "Chess": "743"}
    clip = {
        "url": "https://clips.twitch.tv/BraveClipSlug-x1",
        "broadcaster_name": "streamer",
        "title": "A clip",
        "view_count": 1200,
        "created_at": "2026-03-01T15:00:00Z",
    }
    providers.twitch_clips = {"509658": [clip, {**clip, "url": "https://example.com/not-a-clip"}], "743": []}

    result = discovery.scan(twitch)  # no query: the top game
    assert urls(result) == ["https://clips.twitch.tv/BraveClipSlug-x1"]
    item = result["items"][0]
    assert (item["platform"], item["creator"], item["views"], item["signals"]) == (
        "twitch",
        "streamer",
        1200,
        ["traction", "freshness"],
    )
    clips = providers.requests("/helix/clips")[0].query_values()
    assert (clips["game_id"], clips["first"], clips["started_at"]) == (["509658"], ["20"], ["2026-02-23T15:00:00Z"])
    assert discovery.scan(SourceSettings("twitch", "chess"))["items"] == []
    assert providers.requests("/helix/search/categories")[0].query_values() == {"query": ["chess"], "first": ["1"]}
    assert discovery.scan(SourceSettings("twitch", "no such game"))["checked"] == 0


@pytest.mark.parametrize(
    "query,expected",
    [
        ("Night of the living-dead!", ARCHIVE_COLLECTION + " AND title:(Night of the living-dead)"),
        ("?!…", ARCHIVE_COLLECTION),
        ("", ARCHIVE_COLLECTION),
    ],
)
def test_movies_search_licensed_feature_films(discovery: Discovery, providers: DiscoveryFake, query, expected) -> None:
    providers.archive_docs = [
        {"identifier": "plan9", "title": "Plan 9", "downloads": 5000, "licenseurl": "http://creativecommons.org/x"},
        {"identifier": "../etc", "title": "Bad", "downloads": 9},
    ]
    result = discovery.scan(SourceSettings("movies", query))
    sent = providers.requests("/advancedsearch.php")[0].query_values()
    assert (sent["q"], sent["fl[]"], sent["sort[]"], sent["rows"]) == (
        [expected],
        ["identifier", "title", "downloads", "licenseurl"],
        ["downloads desc"],
        ["20"],
    )
    assert result["items"] == [
        {
            "url": "https://archive.org/details/plan9",
            "platform": "movies",
            "title": "Plan 9",
            "creator": "Internet Archive",
            "published_at": None,
            "views": 5000,
            "license": "http://creativecommons.org/x",
            "measurement": "Archive downloads; verify the item license before reuse.",
            "score": 58,
            "signals": ["traction"],
            "reason": "traction",
            "confidence": "limited",
        }
    ]


EXPIRED = {"saved_at": 1, "expires_in": 3600}


@pytest.mark.parametrize(
    "record,renewal,message,status",
    [
        (None, None, service.YOUTUBE_RECONNECT, 400),
        ({**EXPIRED, "refresh_token": ""}, None, service.YOUTUBE_RECONNECT, 400),
        (
            EXPIRED,
            Reply(400, {"error": "invalid_grant", "error_description": "Bad Request"}),
            service.YOUTUBE_REVOKED,
            400,
        ),
        (
            EXPIRED,
            Reply(401, {"error": "invalid_client", "error_description": "Unauthorized"}),
            service.YOUTUBE_APP_REJECTED,
            400,
        ),
        (EXPIRED, Reply(500, {}), service.YOUTUBE_NOT_RENEWED, 502),
    ],
)
def test_youtube_connection_failures_say_what_to_do(
    discovery: Discovery, providers: DiscoveryFake, monkeypatch, record, renewal, message, status
) -> None:
    from kelo_clips.app import status_of

    monkeypatch.setenv("YOUTUBE_CLIENT_ID", "app-id")
    monkeypatch.setenv("YOUTUBE_CLIENT_SECRET", "app-secret")
    if record is not None:
        connect_youtube(discovery, **record)
    if renewal is not None:
        providers.script("POST", "/token", renewal)
    with pytest.raises(errors.DomainError) as failed:
        discovery.scan(SourceSettings("youtube", "topic"))
    assert (failed.value.detail, status_of(failed.value)) == (message, status)
    assert providers.requests("/youtube/v3/search") == []


def test_an_unreachable_provider_and_a_running_scan(
    discovery: Discovery, providers: DiscoveryFake, monkeypatch: pytest.MonkeyPatch
) -> None:
    providers.script("GET", "/advancedsearch.php", Reply(body={"response": {"docs": []}}, delay=1.0))
    slow = threading.Thread(target=discovery.scan, args=(SourceSettings("movies", "slow"),))
    slow.start()
    while not providers.requests("/advancedsearch.php"):
        time.sleep(0.01)
    with pytest.raises(service.ScanBusy, match="^A discovery scan is already running.$"):
        discovery.scan(SourceSettings("movies", "other"))
    slow.join()

    monkeypatch.setenv("KELO_ARCHIVE_BASE_URL", "http://127.0.0.1:9")
    with pytest.raises(errors.UpstreamFailure, match=f"^{UNAVAILABLE}$"):
        discovery.scan(SourceSettings("movies", "unreachable"))


def test_automatic_scan_runs_when_enabled_every_six_hours_and_stays_silent(
    discovery: Discovery, providers: DiscoveryFake, clock
) -> None:
    def searches() -> int:
        return len(providers.requests("/advancedsearch.php"))

    discovery.save_settings(SettingsChange.of({"provider": "movies", "query": "noir", "enabled": False}))
    discovery.automatic_scan()
    assert searches() == 0
    discovery.save_settings(SettingsChange.of({"provider": "movies", "query": "noir", "enabled": True}))
    providers.script("GET", "/advancedsearch.php", Reply(500))
    discovery.automatic_scan()  # a failure is silent
    assert searches() == 1
    clock.advance(hours=6)
    discovery.automatic_scan()
    assert searches() == 1
    clock.advance(seconds=1)
    discovery.automatic_scan()
    assert searches() == 2
    assert discovery.overview()["results"]["config"] == {"query": "noir", "provider": "movies"}


@pytest.mark.parametrize(
    "body,message",
    [
        ({"provider": "vimeo", "query": "x"}, "Choose YouTube, Twitch, or Movies."),
        ([], "Choose YouTube, Twitch, or Movies."),
        ({"provider": "youtube", "query": "   "}, "Choose a topic first."),
        ({"provider": "youtube", "query": 42}, "Choose a topic first."),
        ({"provider": "movies", "client_secret": "secret"}, "Enter both Twitch credentials."),
        ({"provider": "movies", "client_id": 7, "client_secret": "secret"}, "Enter both Twitch credentials."),
    ],
)
def test_settings_refusals(discovery: Discovery, body, message) -> None:
    with pytest.raises(service.ScanRefused) as refused:
        discovery.save_settings(SettingsChange.of(body))
    assert refused.value.detail == message
    assert discovery.settings() == SourceSettings()  # nothing saved


def test_settings_are_saved_trimmed(discovery: Discovery) -> None:
    view = discovery.save_settings(
        SettingsChange.of({"provider": "movies", "query": "  " + "x" * 130, "enabled": True})
    )
    assert (view["provider"], view["query"], view["enabled"], view["twitch_configured"]) == (
        "movies",
        "x" * 120,
        True,
        False,
    )
