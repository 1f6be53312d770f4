"""What the domains of a package offer to the worker as a whole.

A domain is a subpackage; what it offers is a module of an agreed name
inside it (`loop.py` for background steps, `assets.py` for studio files,
`activity.py` for work that a restart would interrupt). Adding a domain
therefore never edits a central list.
"""

from __future__ import annotations

import importlib
import importlib.util
import pkgutil
from types import ModuleType


def offers(package: ModuleType, module: str) -> list[tuple[str, ModuleType]]:
    """(domain name, its module named `module`) for each domain that has one, by name."""
    found: list[tuple[str, ModuleType]] = []
    for info in sorted(pkgutil.iter_modules(package.__path__), key=lambda i: i.name):
        name = f"{package.__name__}.{info.name}.{module}"
        if info.ispkg and importlib.util.find_spec(name) is not None:
            found.append((info.name, importlib.import_module(name)))
    return found
