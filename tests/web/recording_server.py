"""The remote desktop server with an input bridge that records events instead of
replaying them, for the browser tests: GET /test/input-events answers the events that
reached the bridge so far, in order, and DELETE clears them.

    PYTHONPATH=bundle python3 tests/web/recording_server.py --port P [--token T] [--public-url U]
"""
from __future__ import annotations

import argparse
import threading

import uvicorn

from remote_desktop.app import create_app
from remote_desktop.config import Settings
from remote_desktop.input_bridge import InputBridge


class RecordingBridge(InputBridge):
    def __init__(self) -> None:
        super().__init__(enabled=True, rate=0.0)
        self.recorded: list = []
        self._lock = threading.Lock()

    @property
    def available(self) -> bool:
        return True

    def handle(self, event) -> bool:
        with self._lock:
            self.recorded.append(event)
            self.events += 1
        return True

    def submit(self, source: str, event) -> bool:
        return self.handle(event)

    def release_all(self, source: str) -> None:
        pass

    def take(self, clear: bool = False) -> list:
        with self._lock:
            events = list(self.recorded)
            if clear:
                self.recorded.clear()
        return events


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--token", default="")
    parser.add_argument("--public-url", default="")
    args = parser.parse_args()
    settings = Settings()
    settings.host, settings.port, settings.token, settings.public_url = "127.0.0.1", args.port, args.token, args.public_url
    bridge = RecordingBridge()
    app = create_app(settings, bridge=bridge)

    @app.get("/test/input-events")
    async def input_events():
        return bridge.take()

    @app.delete("/test/input-events")
    async def clear_input_events():
        return bridge.take(clear=True)

    uvicorn.run(app, host="127.0.0.1", port=args.port, log_level="warning")


if __name__ == "__main__":
    main()
