/*
 * Decides whether the remote desktop server gets an embedded relay, starts it, and hands back the
 * variables that point to it together with the function that closes it.
 */
#include "turn/autostart.h"

#include <cstdio>

#include "common/standard_streams.h"
#include "common/text.h"
#include "turn/options.h"
#include "turn/relay.h"

namespace turn {

bool turnAutostartEnabled() {
  std::string value = trim(getEnv("KELVRA_TURN_AUTOSTART"));
  return value.empty() || isTruthy(value);
}

TurnAutostart remoteDesktopTurnEnv(SignalContext* ctx) {
  if (!turnAutostartEnabled()) return {};
  // The user's own relay (or whole ICE list) reaches the server through the inherited
  // environment unchanged.
  if (!trim(getEnv("RD_TURN_URL")).empty() || !trim(getEnv("RD_ICE_SERVERS")).empty()) return {};
  // A failure to build the options skips the start, and both kinds of failure end in the same
  // warning below.
  auto relay = defaultTurnOptions(ctx).and_then(
      [ctx](const TurnOptions& opts) { return startEmbeddedTurn(ctx, opts); });
  if (!relay) {
    printError("warning: embedded TURN server not started: " + relay.error().message);
    return {};
  }
  const EmbeddedTurn& turn = **relay;
  std::printf("Embedded TURN relay: %s (realm %s)\n", join(turn.urls, ", ").c_str(), turn.realm.c_str());
  flushStandardOutput();
  // The closure holds its own copy of the handle, since `relay` ends with this call.
  return {{"RD_TURN_URL=" + join(turn.urls, ","), "RD_TURN_SECRET=" + turn.secret, "RD_STUN_URL=" + turn.stunURL},
          [handle = *relay] { (void)handle->Close(); }};
}

}  // namespace turn
