"""The worker's status reply as the setup program reads it before uninstalling."""

from __future__ import annotations

from studio import Studio


def test_status_says_whether_a_clip_is_being_made(studio: Studio) -> None:
    job_id = "0123456789abcdef01"
    seen = [studio.get("/api/status").json()["clip_job_running"]]
    studio.state.jobs.register_if_idle(job_id, "Receiving source")
    seen.append(studio.get("/api/status").json()["clip_job_running"])
    studio.state.jobs.update(job_id, status="done")
    seen.append(studio.get("/api/status").json()["clip_job_running"])
    assert seen == [False, True, False]
