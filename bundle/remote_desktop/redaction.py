"""Keeps the access token out of every log line of the web server.

The token reaches the server in page and status URLs (a `token` query parameter), inside
the viewer link that a QR request carries (encoded twice), and in hello messages. The
filter hides every `token` query value and the server's own token in all its encodings,
in the record's arguments, so that formatters which take the arguments apart (the web
server's access formatter does) still get what they expect. WebSocket frame logging is
dropped outright: a frame may hold a token in any shape, cut short or not.
"""
from __future__ import annotations

import json
import logging
import re
from typing import Any, Optional
from urllib.parse import quote, quote_plus, unquote_plus

_QUERY_PARAM = re.compile(r"(?<=[?&])([^=&\s\"']+)=([^&\s\"']*)")
# The WebSocket library's frame log lines ("< TEXT '...' [N bytes]", "> TEXT ...").
_FRAME_FORMATS = frozenset({"< %s", "> %s"})
LOGGERS = ("uvicorn.access", "uvicorn.error", "websockets", "websockets.server")


def redact_token(text: str) -> str:
    """`text` with the value of every `token` query parameter replaced by "***".

    Keys are compared after URL decoding, as the server reads them, so an encoded key
    such as tok%65n is redacted too.
    """
    def hide(param: re.Match) -> str:
        return f"{param[1]}=***" if unquote_plus(param[1]) == "token" else param[0]

    return _QUERY_PARAM.sub(hide, text)


def encoded_forms(token: str) -> set[str]:
    """The texts under which `token` may appear in a log line: as is, URL-encoded, URL-encoded
    twice (the viewer link inside a QR request carries it so) and JSON-escaped."""
    once = quote(token, safe="")
    return {token, once, quote_plus(token), quote(once, safe=""), json.dumps(token)[1:-1]} - {""}


# A token in a log line stands between characters that cannot belong to it: a URL's
# unreserved characters continue a token, while "%XX" ends an encoded delimiter (as in
# "token%3D<token>"). So a short token hides only where it is a whole value, not
# inside every word that happens to contain its letters.
_TOKEN_CHAR = "A-Za-z0-9._~-"


class RedactTokens(logging.Filter):
    def __init__(self) -> None:
        super().__init__()
        self.secrets: set[str] = set()
        self._pattern: Optional[re.Pattern] = None

    def add_secrets(self, secrets: set[str]) -> None:
        self.secrets |= secrets
        forms = "|".join(re.escape(s) for s in sorted(self.secrets, key=len, reverse=True))
        self._pattern = re.compile(
            f"(?:(?<=%[0-9A-Fa-f]{{2}})|(?<![{_TOKEN_CHAR}]))(?:{forms})(?![{_TOKEN_CHAR}])")

    def _hide(self, value: Any) -> Any:
        if not isinstance(value, str):
            return value
        value = redact_token(value)
        return self._pattern.sub("***", value) if self._pattern is not None else value

    def filter(self, record: logging.LogRecord) -> bool:
        if record.msg in _FRAME_FORMATS:
            return False
        record.msg = self._hide(record.msg)
        if isinstance(record.args, tuple):
            record.args = tuple(self._hide(a) for a in record.args)
        elif isinstance(record.args, dict):
            record.args = {k: self._hide(v) for k, v in record.args.items()}
        if self._pattern is not None and record.name != "uvicorn.access":
            # An argument that is no text may still print the token.
            message = record.getMessage()
            hidden = self._pattern.sub("***", message)
            if hidden != message:
                record.msg, record.args = hidden, ()
        if record.exc_info and record.exc_text is None and record.exc_info[1] is not None:
            # A traceback may quote a message; keep the exception type, hide its text.
            record.exc_text = self._hide(logging.Formatter().formatException(record.exc_info))
        return True


def install_log_redaction(token: str) -> None:
    """Hides access tokens in the web server's request, WebSocket and error log lines:
    every `token` query value, and the server's own token wherever it appears."""
    for name in LOGGERS:
        logger = logging.getLogger(name)
        redactor = next((f for f in logger.filters if isinstance(f, RedactTokens)), None)
        if redactor is None:
            redactor = RedactTokens()
            logger.addFilter(redactor)
        if token:
            redactor.add_secrets(encoded_forms(token))
