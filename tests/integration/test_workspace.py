"""Workspace store: GET/PUT /api/workspace against the real program."""

from __future__ import annotations

import json
from concurrent.futures import ThreadPoolExecutor

import pytest

from kelo_harness import Kelo


def body(**members: object) -> dict[str, object]:
    base: dict[str, object] = {"chats": [], "projects": [], "active": "", "projectId": "", "mode": "assistant"}
    base.update(members)
    return base


def test_save_and_load_round_trip(kelo: Kelo) -> None:
    assert kelo.get("/api/workspace").json() == {}
    chat = {
        "id": "c1",
        "title": "Hi",
        "created": "2024-05-01T00:00:00Z",
        "messages": [{"role": "user", "content": "héllo"}],
    }
    project = {"name": "P", "id": "p1", "created": "2024-05-01T00:00:00Z", "note": ""}
    r = kelo.put(
        "/api/workspace",
        json=body(chats=[chat], projects=[project], active="c1", projectId="p1", mode="research", unknown=1),
    )
    assert r.status_code == 200 and r.json() == {"saved": True}

    stored = kelo.data_file("workspace.json").read_bytes()
    r = kelo.get("/api/workspace")
    assert r.status_code == 200 and r.content == stored
    assert r.headers["Content-Type"] == "application/json"
    doc = json.loads(stored)
    assert list(doc) == ["chats", "projects", "active", "projectId", "mode"]
    assert doc["chats"] == [chat] and doc["projects"] == [project]
    assert list(doc["projects"][0]) == ["name", "id", "created", "note"]

    # A deletion from the page removes the stored copy and keeps the mark.
    r = kelo.put("/api/workspace", json=body(deletedProjects={"p1": "2099-01-01T00:00:00Z"}))
    assert r.status_code == 200
    doc = json.loads(kelo.data_file("workspace.json").read_bytes())
    assert doc["projects"] == [] and doc["deletedProjects"] == {"p1": "2099-01-01T00:00:00Z"}


@pytest.mark.parametrize(
    "bad",
    [
        body(chats=[{}] * 81),
        body(projects=[{"id": str(i)} for i in range(101)]),
        body(active="a" * 101),
        body(chats={"not": "a list"}),
        body(deletedProjects={"p": 5}),
        ["not", "an", "object"],
    ],
)
def test_invalid_bodies_leave_the_file_alone(kelo: Kelo, bad: object) -> None:
    assert kelo.put("/api/workspace", json=body(projects=[{"id": "keep"}])).status_code == 200
    before = kelo.data_file("workspace.json").read_bytes()
    r = kelo.put("/api/workspace", json=bad)
    assert (r.status_code, r.json()) == (400, {"error": "Invalid workspace backup."})
    assert kelo.data_file("workspace.json").read_bytes() == before


def test_refusals_from_the_merge_and_size(kelo: Kelo) -> None:
    r = kelo.put(
        "/api/workspace",
        data=b'{"chats":"' + b"x" * (8 * 1024 * 1024) + b'"}',
        headers={"Content-Type": "application/json"},
    )
    assert (r.status_code, r.json()) == (413, {"error": "Workspace is too large. Export older conversations."})

    r = kelo.put("/api/workspace", json=body(projects=[{"id": 7}]))
    assert (r.status_code, r.json()) == (409, {"error": "Invalid project record."})

    stored = [{"id": f"s{i}"} for i in range(60)]
    assert kelo.put("/api/workspace", json=body(projects=stored)).status_code == 200
    before = kelo.data_file("workspace.json").read_bytes()
    r = kelo.put("/api/workspace", json=body(projects=[{"id": f"n{i}"} for i in range(60)]))
    assert (r.status_code, r.json()) == (409, {"error": "Project limit reached."})
    assert kelo.data_file("workspace.json").read_bytes() == before


def test_undecodable_stored_file_is_never_overwritten(kelo: Kelo) -> None:
    path = kelo.data_file("workspace.json")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b'{"chats": [ broken')
    r = kelo.get("/api/workspace")
    assert (r.status_code, r.json()) == (
        500,
        {"error": "Saved workspace could not be read. Your file has been preserved."},
    )
    r = kelo.put("/api/workspace", json=body())
    assert (r.status_code, r.json()) == (
        409,
        {"error": "Saved workspace could not be read. The original file is preserved."},
    )
    assert path.read_bytes() == b'{"chats": [ broken'


def test_concurrent_saves_never_lose_a_project(kelo: Kelo) -> None:
    # Each save carries only its own project; the merge must see every
    # earlier save's result.
    def save(i: int) -> int:
        project = {"id": f"p{i}", "name": str(i), "created": "2024-05-01T00:00:00Z"}
        return kelo.put("/api/workspace", json=body(projects=[project])).status_code

    with ThreadPoolExecutor(8) as pool:
        assert set(pool.map(save, range(40))) == {200}
    doc = json.loads(kelo.data_file("workspace.json").read_bytes())
    assert sorted(p["id"] for p in doc["projects"]) == sorted(f"p{i}" for i in range(40))
