"""Addresses of every outside service the worker calls.

Each service has a base address that a setting (an environment variable)
can change; the default is the production address. Plain http is accepted
only for loopback hosts, so a setting can point a service at a local stand-in
but never send traffic unencrypted across a network.
"""

from __future__ import annotations

import ipaddress
import os
from dataclasses import dataclass
from urllib.parse import urlsplit


@dataclass(frozen=True)
class Endpoint:
    setting: str
    default: str


# name -> (setting, production base address)
ENDPOINTS: dict[str, Endpoint] = {
    # The OpenAI address includes the API version, as the desktop program's
    # setting of the same name does: both read one value.
    "openai": Endpoint("KELO_OPENAI_BASE_URL", "https://api.openai.com/v1"),
}


class EndpointError(Exception):
    """A configured service address that cannot be used; the text is for the user."""


def _is_loopback(host: str) -> bool:
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def check_base(value: str) -> str:
    """The address without trailing slashes, or EndpointError."""
    try:
        parts = urlsplit(value)
        host = parts.hostname or ""
        _ = parts.port  # raises on a malformed port
    except ValueError:
        raise EndpointError(f"The service address {value} is not a valid web address.") from None
    if not host or parts.username is not None or parts.query or parts.fragment:
        raise EndpointError(f"The service address {value} is not a valid web address.")
    if parts.scheme != "https" and not (parts.scheme == "http" and _is_loopback(host)):
        raise EndpointError(f"The service address {value} must use https.")
    return value.rstrip("/")


def base(name: str) -> str:
    endpoint = ENDPOINTS[name]
    value = os.environ.get(endpoint.setting) or endpoint.default
    return check_base(value)
