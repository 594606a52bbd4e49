#pragma once
// Running Lightpanda as a CDP server: the fixed argument list, the parsing of
// `browser serve`'s flags, the readiness probe and the choice of a free port.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/result.h"

class SignalContext;

struct browserServeOptions {
  std::string Host = "127.0.0.1";
  int Port = 9222;  // 0: pick a free port
  std::vector<std::string> Args;  // forwarded to Lightpanda after the fixed list
};

// "serve", --host, --port, private networks blocked, iframes loaded, the HTTP cache
// directory and a Chrome user agent: twelve items.
std::vector<std::string> browserServeArgs(const std::string& host, int port);

// --host/--port with the value as the next argument or after "="; anything else
// goes to Args in order. Errors: "%s requires a value", "invalid port %q".
Result<browserServeOptions> parseBrowserServeArgs(const std::vector<std::string>& args);

// Polls http://host:port/json/version (500 ms per request, every 100 ms) until any
// HTTP answer arrives, or fails with "CDP endpoint %s did not become ready within %s".
// A cancelled `ctx` (may be null) ends the wait early with "interrupted". When the
// `browser` meant to serve the endpoint (a child from startProcess, 0 for none) has
// ended, nothing will answer: the wait ends at once with "browser exited before its
// CDP endpoint was ready (exit status 3)", error code no_such_process. The browser
// is left unreaped.
Result<> waitForCDP(const std::string& host, int port, std::chrono::milliseconds timeout,
                    const SignalContext* ctx = nullptr, pid_t browser = 0);

// A port the system assigned to a listener on 127.0.0.1, closed again at once.
Result<int> freePort();
