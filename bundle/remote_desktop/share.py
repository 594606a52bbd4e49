"""The addresses that a phone opens: the public URL, or one URL per LAN address."""
from __future__ import annotations

import contextlib
import socket

from .config import Settings

# Only the kernel's route lookup sees this address: connecting a UDP socket sends nothing.
_ROUTE_PROBE_ADDRESS = ("192.0.2.1", 80)


def lan_addresses() -> list[str]:
    """This machine's IPv4 addresses: those of its host name (no loopback) and the one of
    the default route's interface, sorted as texts."""
    found: set[str] = set()
    with contextlib.suppress(OSError):
        _, _, addresses = socket.gethostbyname_ex(socket.gethostname())
        found.update(a for a in addresses if not a.startswith("127."))
    with contextlib.suppress(OSError):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.connect(_ROUTE_PROBE_ADDRESS)
            found.add(probe.getsockname()[0])
    return sorted(found)


def share_urls(settings: Settings) -> list[str]:
    """The public URL, or one URL per LAN address (https when the server has a certificate)."""
    if settings.public_url:
        return [settings.public_url.rstrip("/")]
    addresses = lan_addresses() or ["127.0.0.1"]
    return [f"{settings.scheme}://{address}:{settings.port}" for address in addresses]
