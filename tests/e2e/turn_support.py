"""Relays, peers and clients for the TURN interop tests and the TURN benchmark, under
one name: the wire client (turn_wire), ports (turn_ports), relay processes
(turn_relays) and coturn's client tools (coturn_tools).
"""
from coturn_tools import *  # noqa: F401,F403
from turn_ports import *  # noqa: F401,F403
from turn_relays import *  # noqa: F401,F403
from turn_wire import *  # noqa: F401,F403
