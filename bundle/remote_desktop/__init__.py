"""Share this screen with a phone over the local network.

The host page captures the screen and sends it to viewer pages over WebRTC; this
package serves the pages, relays their signaling in rooms and replays the input of the
viewer that holds control on this desktop.
"""
__version__ = "0.1.0"

from .config import Settings
from .input_bridge import InputBridge
from .rooms import ROLE_HOST, ROLE_VIEWER, Peer, Room, RoomError, RoomRegistry

__all__ = ["InputBridge", "Peer", "ROLE_HOST", "ROLE_VIEWER", "Room", "RoomError",
           "RoomRegistry", "Settings", "__version__"]
