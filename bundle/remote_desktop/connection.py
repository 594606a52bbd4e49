"""The sending side of one signaling WebSocket.

Nothing that handles a message ever waits for a socket: `Outbox.put` queues the encoded
message and returns, and the connection's own writer task drains the queue. A peer that
stops reading therefore slows down only itself; once its queue is full it is dropped
(one log line), so its messages cannot pile up in memory either. The writer task exists
only while messages are queued: an idle connection costs no task.
"""
from __future__ import annotations

import asyncio
import json
import logging
from collections import deque
from typing import Awaitable, Callable, Optional, Union

from .protocol import CLOSE_TRY_AGAIN

log = logging.getLogger("remote_desktop.app")

ASGISend = Callable[[dict], Awaitable[None]]
# Messages queued for one peer before it counts as not reading. A room's busiest moment,
# a host offering to 32 viewers while their candidates trickle in, stays far below it.
QUEUE_LIMIT = 256


def encode(message: dict) -> str:
    return json.dumps(message, separators=(",", ":"), ensure_ascii=False)


class _Close:
    __slots__ = ("code",)

    def __init__(self, code: int):
        self.code = code


class Outbox:
    """A bounded queue of messages for one WebSocket and the task that writes them."""

    __slots__ = ("_send", "_abort", "_queue", "_writer", "_closing", "label")

    def __init__(self, send: ASGISend, abort: Optional[Callable[[], None]] = None, label: str = ""):
        self._send = send
        self._abort = abort
        self._queue: Optional[deque] = None    # made at the first message: idle costs nothing
        self._writer: Optional[asyncio.Task] = None
        self._closing = False
        self.label = label

    @property
    def closing(self) -> bool:
        return self._closing

    def put(self, message: Union[dict, str]) -> bool:
        """Queues a message (a dict, or one already encoded); False once the connection is
        closing or was dropped for not reading."""
        if self._closing:
            return False
        if self._queue is None:
            self._queue = deque()
        elif len(self._queue) >= QUEUE_LIMIT:
            log.warning("closing peer %s: it stopped reading (%d messages queued)", self.label, len(self._queue))
            self.drop(CLOSE_TRY_AGAIN)
            return False
        self._queue.append(message if isinstance(message, str) else encode(message))
        self._wake()
        return True

    def close(self, code: int) -> None:
        """Closes the socket with `code` after the messages queued so far."""
        if not self._closing:
            self._closing = True
            if self._queue is None:
                self._queue = deque()
            self._queue.append(_Close(code))
            self._wake()

    def drop(self, code: int) -> None:
        """Closes at once, without the queued messages: the peer is not reading them."""
        self._closing = True
        self._queue = deque()
        if self._writer is not None:
            self._writer.cancel()
            self._writer = None
        if self._abort is not None:
            self._abort()
        else:
            self._queue.append(_Close(code))
            self._wake()

    def _wake(self) -> None:
        if self._writer is None:
            self._writer = asyncio.get_running_loop().create_task(self._drain())

    async def _drain(self) -> None:
        queue = self._queue
        try:
            while queue:
                item = queue.popleft()
                if isinstance(item, _Close):
                    queue.clear()
                    await self._send({"type": "websocket.close", "code": item.code})
                else:
                    await self._send({"type": "websocket.send", "text": item})
        except Exception:
            # The socket is gone; its reader sees the disconnect and cleans up.
            self._closing = True
            queue.clear()
        finally:
            # No await lies between the last look at the queue and this line, so a put()
            # after it starts a new writer.
            if self._writer is asyncio.current_task():
                self._writer = None


def abort_hook(scope: dict) -> Optional[Callable[[], None]]:
    """The web server's way to drop this WebSocket at once, when it offers one."""
    return scope.get("extensions", {}).get("remote_desktop.abort", {}).get("abort")
