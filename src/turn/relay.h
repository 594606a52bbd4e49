#pragma once
// A relay running inside the launcher's process: sockets opened from the options,
// the protocol server on its own thread, the state file for other invocations, and a
// closer that ends it all when the run's context is cancelled.
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/signal_context.h"
#include "common/wake_pipe.h"
#include "turn/engine/server.h"
#include "turn/files.h"
#include "turn/options.h"

namespace turn {

class EmbeddedTurn {
public:
  std::unique_ptr<Server> server;
  std::vector<std::string> urls;  // UDP, then TCP and TLS when enabled
  std::string stunURL;
  std::string secret;
  std::string realm;
  TurnState state;

  // Closes the relay once: the server first, then state.json when it is still ours.
  // The first call returns the server's close error; later calls wait for the first
  // to finish and return no error.
  Result<> Close();
  ~EmbeddedTurn();

private:
  friend Result<std::shared_ptr<EmbeddedTurn>> startEmbeddedTurn(SignalContext*, const TurnOptions&);
  std::once_flag closeOnce_;
  WakePipe closing_;  // readable once closed: the closer thread stops waiting
  std::thread closer_;
};

// Starts a relay from the options; the context's cancellation closes it.
Result<std::shared_ptr<EmbeddedTurn>> startEmbeddedTurn(SignalContext* ctx, const TurnOptions& opts);

// "turn:<ip>:<port>?transport=udp" and friends, IPv6 hosts in brackets.
std::vector<std::string> turnURLs(const TurnOptions& opts);
std::string stunURL(const TurnOptions& opts);

}  // namespace turn
