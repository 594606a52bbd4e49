"""What one network address may cost the server: open connections, and failed hellos.

Any machine on the Wi-Fi can reach the server without knowing anything. These limits keep
such a machine from locking others out (by holding every descriptor) and from guessing
the access token, a room code or a PIN at network speed. Both tables are keyed by
`address_key`, which folds an IPv6 address into its /64 network: one machine can pick any
address of its network.
"""
from __future__ import annotations

import ipaddress
import time
from collections import OrderedDict, deque
from typing import Optional

# Connections one address may hold open at once. A phone needs one WebSocket and a few
# page requests; the desktop's browser a few more.
MAX_CONNECTIONS_PER_ADDRESS = 64
# Failed hellos that cost nothing, so that a viewer that mistypes a PIN, or rejoins after
# a restart, never waits. The same failure again (a page retrying the same room code
# while its host is away) counts once.
FREE_FAILURES = 5
FIRST_DELAY = 0.25
MAX_STEP = 30.0
# A hello that would wait longer than this is refused ("rate-limited") instead.
MAX_WAIT = 8.0
# Failures older than this are forgotten.
FORGET_AFTER = 600.0
TRACKED_ADDRESSES = 4096
REMEMBERED_FAILURES = 8


def address_key(host: Optional[str]) -> str:
    """The unit that the limits count: an IPv4 address, or the /64 of an IPv6 address."""
    if not host:
        return ""
    try:
        address = ipaddress.ip_address(host.split("%", 1)[0])
    except ValueError:
        return host
    if isinstance(address, ipaddress.IPv6Address):
        if address.ipv4_mapped is not None:
            return str(address.ipv4_mapped)
        return str(ipaddress.ip_network(f"{address}/64", strict=False))
    return str(address)


class ConnectionCap:
    """Open connections per address; a connection over the cap is closed when accepted."""

    def __init__(self, per_address: int = MAX_CONNECTIONS_PER_ADDRESS):
        self.per_address = per_address
        self._open: dict[str, int] = {}
        self._owner: dict[int, str] = {}

    def admit(self, token: int, host: Optional[str]) -> bool:
        """Counts connection `token` (any id that stays unique while it is open) for
        `host`; False, and not counted, when the address already holds its share."""
        key = address_key(host)
        count = self._open.get(key, 0)
        if count >= self.per_address:
            return False
        self._open[key] = count + 1
        self._owner[token] = key
        return True

    def release(self, token: int) -> None:
        """Forgets connection `token`; a second call does nothing."""
        key = self._owner.pop(token, None)
        if key is None:
            return
        left = self._open[key] - 1
        if left:
            self._open[key] = left
        else:
            del self._open[key]

    def open_count(self, host: Optional[str]) -> int:
        return self._open.get(address_key(host), 0)


class _Record:
    __slots__ = ("failures", "last_failure", "next_slot", "recent")

    def __init__(self) -> None:
        self.failures = 0
        self.last_failure = 0.0
        self.next_slot = 0.0
        self.recent: deque = deque(maxlen=REMEMBERED_FAILURES)


class HelloLimiter:
    """Exponential delay for hellos from an address that failed too often.

    After FREE_FAILURES distinct failures, each hello from the address is answered one
    step later than the one before it, and the step doubles with every further failure
    up to MAX_STEP. The steps are reserved in turn, so opening many sockets at once does
    not multiply the guesses; a hello whose turn lies more than MAX_WAIT ahead is refused.
    """

    def __init__(self, clock=time.monotonic):
        self._clock = clock
        self._records: OrderedDict[str, _Record] = OrderedDict()

    def _record(self, key: str) -> Optional[_Record]:
        record = self._records.get(key)
        if record is not None and self._clock() - record.last_failure > FORGET_AFTER:
            del self._records[key]
            return None
        return record

    def wait_before_hello(self, host: Optional[str]) -> Optional[float]:
        """Seconds to wait before handling a hello from `host`: 0 for an address in good
        standing, None when the hello is to be refused as rate-limited."""
        record = self._record(address_key(host))
        if record is None or record.failures < FREE_FAILURES:
            return 0.0
        now = self._clock()
        start = max(now, record.next_slot)
        if start - now > MAX_WAIT:
            return None
        step = min(MAX_STEP, FIRST_DELAY * 2 ** (record.failures - FREE_FAILURES))
        record.next_slot = start + step
        return start - now

    def failed(self, host: Optional[str], what: str) -> int:
        """Counts a failed hello and returns the address's count; `what` tells failures
        apart (the code and secret tried), and a failure the address already made
        recently is not counted again."""
        key = address_key(host)
        record = self._record(key)
        if record is None:
            record = self._records[key] = _Record()
            while len(self._records) > TRACKED_ADDRESSES:
                self._records.popitem(last=False)
        self._records.move_to_end(key)
        record.last_failure = self._clock()
        fingerprint = hash(what)   # never keep a guessed secret itself
        if fingerprint not in record.recent:
            record.recent.append(fingerprint)
            record.failures += 1
        return record.failures

    def failures(self, host: Optional[str]) -> int:
        record = self._record(address_key(host))
        return record.failures if record else 0
