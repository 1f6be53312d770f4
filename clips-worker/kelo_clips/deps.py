"""How a route reaches a service of the running worker.

A router names each service it uses once, as a parameter type:

    Queue = Annotated[Publishing, service(Publishing)]

and FastAPI hands the route the one the worker started with. The services
are found by their type in the worker's context (`app.state.services`), so
this module knows neither the domains nor the start-up that made them.
"""

from __future__ import annotations

from typing import Any, TypeVar

from fastapi import Depends, Request

from kelo_clips.core.context import WorkerContext

Service = TypeVar("Service")


def service(kind: type[Service]) -> Any:
    """The dependency that yields the worker's `kind`."""

    def provided(request: Request) -> Service:
        context: WorkerContext = request.app.state.services
        return context.get(kind)

    provided.__name__ = f"provided_{kind.__name__}"
    return Depends(provided)
