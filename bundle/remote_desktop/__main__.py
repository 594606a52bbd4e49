"""`python -m remote_desktop [options]`: print the banner and serve until stopped."""
from __future__ import annotations

import argparse
import logging
import os
import platform
import sys
import threading
import webbrowser
from typing import Optional, Sequence
from urllib.parse import quote

from .config import Settings

RULE = "  " + "-" * 46
NO_ICE = "none - LAN only, mobile data will not work"


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="remote-desktop",
        description="Share this screen with a phone using the browser's native screencast API.")
    add = parser.add_argument
    add("--host", help="interface to bind (default: 0.0.0.0)")
    add("--port", type=int, help="port to listen on (default: 8765)")
    add("--token", help="require this access token from clients")
    add("--public-url", help="URL to advertise instead of the detected LAN address")
    add("--log-level", help="uvicorn log level (default: info)")
    add("--no-input", action="store_true", help="do not inject pointer and keyboard events")
    add("--no-auto-control", action="store_true", help="viewers must request control explicitly")
    add("--open-browser", action="store_true", help="open the host page in the default browser")
    add("--turn-url", help="TURN relay URL(s), comma separated (e.g. turn:192.168.1.10:3478)")
    add("--turn-secret",
        help="shared secret for time-limited TURN credentials (TURN REST / coturn use-auth-secret)")
    add("--stun-url", help="STUN URL(s), comma separated (empty string disables STUN)")
    add("--cert", dest="tls_cert", metavar="FILE",
        help="serve HTTPS with this certificate (PEM; with --key unless the file holds the key)")
    add("--key", dest="tls_key", metavar="FILE", help="private key of the certificate (PEM)")
    return parser


def host_page_url(settings: Settings) -> str:
    """The host page on this computer. Plain http://127.0.0.1 is a secure context already;
    over HTTPS the certificate names the public URL's host, not the loopback address."""
    base = f"http://127.0.0.1:{settings.port}"
    if settings.tls_cert:
        public = settings.public_url.rstrip("/")
        base = public if public.startswith("https://") else f"https://127.0.0.1:{settings.port}"
    return f"{base}/host?token={quote(settings.token, safe='')}"


def ice_summary(settings: Settings) -> str:
    urls: list[str] = []
    for entry in settings.ice_servers():
        value = entry.get("urls")
        urls.extend(value if isinstance(value, list) else [value])
    return ", ".join(str(u) for u in urls if u) or NO_ICE


def banner(settings: Settings, share_urls: Sequence[str]) -> str:
    lines = ["", "  Remote Desktop is running", RULE,
             f"  Host page (this computer) : {host_page_url(settings)}"]
    lines += [f"  Phone (same Wi-Fi)        : {url}/view" for url in share_urls]
    if settings.token:
        lines.append(f"  Access token              : {settings.token}")
    lines += [f"  ICE servers               : {ice_summary(settings)}", RULE,
              "  Open the host page, press Share, then scan the QR code on your phone.", ""]
    return "\n".join(lines)


def uvicorn_log_level(name: str) -> str:
    """The web server's name for a log level; one it does not know (which would stop it
    with a KeyError) becomes "info", as for the process's own logging."""
    from uvicorn.config import LOG_LEVELS

    return name.lower() if name.lower() in LOG_LEVELS else "info"


def prefer_system_allocator() -> None:
    """Restarts the interpreter once with the C library's allocator for all objects.

    Python's own small-object allocator keeps a whole arena while any object lives in it,
    so after thousands of connections closed most of their memory stayed with the
    process. The C library's allocator gives free pages back when the server trims its
    heap after closes. Linux with glibc only, and only when PYTHONMALLOC is not set.
    """
    if (os.environ.get("PYTHONMALLOC") or sys.platform != "linux" or not sys.executable
            or platform.libc_ver()[0] != "glibc"):
        return
    os.environ["PYTHONMALLOC"] = "malloc"
    try:
        os.execv(sys.executable, [sys.executable, *sys.orig_argv[1:]])
    except OSError:
        pass                    # keep running with the allocator we have


def main(argv: Optional[Sequence[str]] = None) -> int:
    if argv is None:
        prefer_system_allocator()
    parser = build_parser()
    args = parser.parse_args(argv)
    settings = Settings.from_args(args)
    if settings.tls_key and not settings.tls_cert:
        parser.error("--key needs --cert")
    settings.resolve_token()
    level = getattr(logging, settings.log_level.upper(), None)
    logging.basicConfig(level=level if isinstance(level, int) else logging.INFO)

    import asyncio

    from .app import create_app
    from .serving import raise_descriptor_limit, serve, uvicorn_options
    from .share import share_urls

    raise_descriptor_limit()
    app = create_app(settings)
    options = uvicorn_options(app, host=settings.host, port=settings.port,
                              log_level=uvicorn_log_level(settings.log_level))
    print(banner(settings, share_urls(settings)), flush=True)
    if settings.open_browser:
        opener = threading.Timer(1.0, webbrowser.open, args=(host_page_url(settings),))
        opener.daemon = True
        opener.start()
    try:
        asyncio.run(serve(app, options))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
