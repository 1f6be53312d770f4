"""Account routes: developer-app settings, sign-ins, the Facebook Page, disconnecting."""

from __future__ import annotations

from typing import Annotated, Any

from fastapi import APIRouter, Request
from fastapi.responses import RedirectResponse
from starlette.concurrency import run_in_threadpool

from kelo_clips.accounts.connection_settings import SettingsChange, StorageChange
from kelo_clips.accounts.service import PLATFORMS, UNKNOWN_PLATFORM, Accounts, UnknownPlatform
from kelo_clips.core import errors
from kelo_clips.core.json_body import read_json
from kelo_clips.deps import service

router = APIRouter()
Connections = Annotated[Accounts, service(Accounts)]

SETTINGS_LIMIT = 32_768
STORAGE_LIMIT = 4096
PAGE_LIMIT = 4096


@router.post("/api/oauth/{provider}/start")
def start_sign_in(provider: str, accounts: Connections, access: str = "basic") -> dict[str, str]:
    return {"url": accounts.start(provider, access)}


@router.get("/api/oauth/{provider}/callback")
def finish_sign_in(
    provider: str, accounts: Connections, state: str = "", code: str = "", error: str = ""
) -> RedirectResponse:
    return RedirectResponse(accounts.finish(provider, state, code, error), status_code=302)


@router.get("/api/connections/{provider}")
def connection_settings(provider: str, accounts: Connections) -> dict[str, Any]:
    return accounts.settings_view(provider)


@router.put("/api/connections/instagram/storage")
async def save_storage(request: Request, accounts: Connections) -> dict[str, Any]:
    refused = "Check all storage fields and wait for pending Instagram uploads before changing storage."
    body = await read_json(request, STORAGE_LIMIT, "Storage settings are too large.", refused)
    return await run_in_threadpool(accounts.save_storage, StorageChange.of(body))


@router.put("/api/connections/{provider}")
async def save_connection_settings(provider: str, request: Request, accounts: Connections) -> dict[str, Any]:
    if provider not in PLATFORMS:
        raise UnknownPlatform(UNKNOWN_PLATFORM)
    body = await read_json(
        request, SETTINGS_LIMIT, "Connection settings are too large.", "Invalid connection settings."
    )
    return await run_in_threadpool(accounts.save_settings, provider, SettingsChange.of(provider, body))


@router.post("/api/connections/instagram/test")
def instagram_test(accounts: Connections) -> dict[str, Any]:
    return accounts.instagram_test()


@router.post("/api/accounts/facebook/page")
async def choose_facebook_page(request: Request, accounts: Connections) -> dict[str, Any]:
    refused = "Choose a Page returned by your Facebook sign-in."
    try:
        body = await read_json(request, PAGE_LIMIT, refused, refused)
    except errors.TooLarge:
        raise errors.InvalidRequest(refused) from None
    page_id = body.get("page_id") if isinstance(body, dict) else None
    page_id = page_id if isinstance(page_id, str) else None
    return await run_in_threadpool(accounts.choose_page, page_id)


@router.delete("/api/accounts/{provider}")
def disconnect(provider: str, accounts: Connections) -> dict[str, str]:
    return accounts.disconnect(provider)


@router.get("/api/tiktok/creator")
def tiktok_creator(accounts: Connections) -> dict[str, Any]:
    return accounts.tiktok_creator()
