"""Server settings from RD_* environment variables, the ICE server list and TURN credentials.

Every field of `Settings` reads its variable when a record is made (not at import), so a
test or a launcher can change the environment between records. No value makes the
server refuse to start: unparsable numbers fall back to their defaults and numbers out
of range are moved to the nearest bound.
"""
from __future__ import annotations

import base64
import functools
import hashlib
import hmac
import json
import logging
import os
import re
import secrets
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

DEFAULT_STUN_URL = "stun:stun.l.google.com:19302"

log = logging.getLogger(__name__)

_INTEGER = re.compile(r"\s*[+-]?[0-9]+\s*")
_OFF = frozenset({"0", "false", "no", "off"})


def clamp(value, low, high):
    """The larger of `low` and the smaller of `high` and `value`; a NaN yields `high`."""
    return max(low, min(high, value))


def _env_text(name: str, default: str) -> str:
    return os.environ.get(name) or default


def _env_int(name: str, default: int) -> int:
    text = os.environ.get(name) or str(default)
    return int(text) if _INTEGER.fullmatch(text) else default


def _env_float(name: str, default: float) -> float:
    try:
        return float(os.environ.get(name) or default)
    except ValueError:
        return default


def _env_flag(name: str, default: bool) -> bool:
    text = os.environ.get(name)
    if not text:
        return default
    return text.strip().lower() not in _OFF


def _from_env(reader: Callable[[str, Any], Any], name: str, default: Any):
    return field(default_factory=lambda: reader(name, default))


def _url_list(text: str) -> list[str]:
    return [part.strip() for part in text.split(",") if part.strip()]


def turn_credentials(secret: str, ttl: int, now: Optional[float] = None) -> tuple[str, str]:
    """A TURN REST user name ("<expiry>:<8 hex digits>") and its HMAC-SHA1 password."""
    if now is None:
        now = time.time()
    username = f"{int(now + ttl)}:{secrets.token_hex(4)}"
    digest = hmac.new(secret.encode("utf-8"), username.encode("utf-8"), hashlib.sha1).digest()
    return username, base64.b64encode(digest).decode("ascii")


@dataclass
class Settings:
    host: str = _from_env(_env_text, "RD_HOST", "0.0.0.0")
    port: int = _from_env(_env_int, "RD_PORT", 8765)
    token: str = _from_env(_env_text, "RD_TOKEN", "")
    allow_input: bool = _from_env(_env_flag, "RD_ALLOW_INPUT", True)
    auto_control: bool = _from_env(_env_flag, "RD_AUTO_CONTROL", True)
    max_viewers: int = _from_env(_env_int, "RD_MAX_VIEWERS", 4)
    room_ttl: float = _from_env(_env_float, "RD_ROOM_TTL", 120.0)
    input_rate: float = _from_env(_env_float, "RD_INPUT_RATE", 240.0)
    log_level: str = _from_env(_env_text, "RD_LOG_LEVEL", "info")
    open_browser: bool = _from_env(_env_flag, "RD_OPEN_BROWSER", False)
    public_url: str = _from_env(_env_text, "RD_PUBLIC_URL", "")
    ice_servers_json: str = _from_env(_env_text, "RD_ICE_SERVERS", "")
    stun_url: str = _from_env(_env_text, "RD_STUN_URL", DEFAULT_STUN_URL)
    turn_url: str = _from_env(_env_text, "RD_TURN_URL", "")
    turn_secret: str = _from_env(_env_text, "RD_TURN_SECRET", "")
    turn_ttl: int = _from_env(_env_int, "RD_TURN_TTL", 3600)
    tls_cert: str = _from_env(_env_text, "RD_TLS_CERT", "")
    tls_key: str = _from_env(_env_text, "RD_TLS_KEY", "")

    @property
    def scheme(self) -> str:
        """"https" when the server has a certificate, else "http"."""
        return "https" if self.tls_cert else "http"

    def clamp(self) -> "Settings":
        """Moves every bounded field into its inclusive range; idempotent."""
        self.port = int(clamp(int(self.port), 1, 65535))
        self.max_viewers = int(clamp(int(self.max_viewers), 1, 32))
        self.room_ttl = float(clamp(float(self.room_ttl), 10.0, 86400.0))
        self.input_rate = float(clamp(float(self.input_rate), 0.0, 2000.0))
        self.turn_ttl = int(clamp(int(self.turn_ttl), 60, 86400))
        return self

    def resolve_token(self) -> str:
        """Makes a 22-character random token when none is set; returns the token."""
        if not self.token:
            self.token = secrets.token_urlsafe(16)
        return self.token

    @classmethod
    def from_args(cls, args) -> "Settings":
        """The environment's settings with the command line's given options laid over them.

        An option counts as given when its value is not None, even when it is empty.
        """
        settings = cls()
        for name in ("host", "port", "token", "log_level", "public_url",
                     "turn_url", "turn_secret", "stun_url", "tls_cert", "tls_key"):
            value = getattr(args, name, None)
            if value is not None:
                setattr(settings, name, value)
        if getattr(args, "no_input", False):
            settings.allow_input = False
        if getattr(args, "no_auto_control", False):
            settings.auto_control = False
        if getattr(args, "open_browser", False):
            settings.open_browser = True
        return settings.clamp()

    def ice_servers(self) -> list[dict]:
        """A fresh ICE server list; TURN credentials are minted anew on every call."""
        configured = self._configured_ice_servers()
        if configured is not None:
            return configured
        servers = []
        if self.stun_url.strip():
            servers.append({"urls": _url_list(self.stun_url)})
        if self.turn_url.strip():
            entry: dict[str, Any] = {"urls": _url_list(self.turn_url)}
            if self.turn_secret:
                entry["username"], entry["credential"] = turn_credentials(
                    self.turn_secret, self.turn_ttl)
            servers.append(entry)
        return servers

    def _configured_ice_servers(self) -> Optional[list[dict]]:
        """The objects of an RD_ICE_SERVERS array, or None when it is blank or no array."""
        if not self.ice_servers_json.strip():
            return None
        entries = _parse_ice_servers(self.ice_servers_json)
        return None if entries is None else [dict(entry) for entry in entries]


@functools.lru_cache(maxsize=4)
def _parse_ice_servers(text: str) -> Optional[tuple[dict, ...]]:
    """The objects of an ICE server array in `text`; None, with one warning per text,
    when it is not such an array (including JSON nested too deeply to read)."""
    try:
        parsed = json.loads(text)
    except (ValueError, RecursionError):
        log.warning("ignoring RD_ICE_SERVERS: not valid JSON")
        return None
    if not isinstance(parsed, list):
        log.warning("ignoring RD_ICE_SERVERS: not a JSON array")
        return None
    return tuple(entry for entry in parsed if isinstance(entry, dict))
