#pragma once
// The relay started beside the remote desktop server: unless switched off or already
// configured, `kelvra-run -m remote_desktop` runs the embedded relay in the launcher's
// own process and points the Python server at it through RD_* variables.
#include <functional>
#include <string>
#include <vector>

class SignalContext;

namespace turn {

// KELVRA_TURN_AUTOSTART, trimmed: unset or empty allows the autostart, otherwise only
// 1, on, yes or true in any letter case do (so "2" and "enabled" switch it off).
bool turnAutostartEnabled();

struct TurnAutostart {
  // RD_TURN_URL (the URLs joined by a bare comma), RD_TURN_SECRET, RD_STUN_URL, in
  // that order; empty when no relay was started.
  std::vector<std::string> env;
  // Closes the relay (state.json goes with it); empty when no relay was started.
  std::function<void()> close;
};

// Starts the relay from the environment and the persisted secret, unless the
// autostart is off or RD_TURN_URL or RD_ICE_SERVERS (trimmed) is set. On success prints
// "Embedded TURN relay: <urls> (realm <realm>)"; on failure the single line
// "kelvra-run: warning: embedded TURN server not started: <error>" and returns nothing,
// for the remote desktop runs without a relay rather than not at all. Cancelling `ctx`
// bounds the public address discovery and closes the relay.
TurnAutostart remoteDesktopTurnEnv(SignalContext* ctx);

}  // namespace turn
