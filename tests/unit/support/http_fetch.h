#pragma once
// Client-side helpers for tests against the loopback HTTP server.
#include <chrono>
#include <string>
#include <vector>

#include "common/http_client.h"

// Short time-outs and a single attempt, so that a failing test fails fast.
inline HttpOptions quickHttpOptions() {
  HttpOptions o;
  o.connectTimeout = std::chrono::milliseconds(2000);
  o.idleTimeout = std::chrono::milliseconds(2000);
  o.maxAttempts = 1;
  return o;
}

// Reads the whole body through a small buffer, so multi-read paths are exercised.
inline Result<std::string> readAll(HttpResponse& resp, size_t chunk = 7000) {
  std::string out;
  std::vector<char> buf(chunk);
  for (;;) {
    auto n = resp.read(buf.data(), buf.size());
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// The body of a 200 answer; any other status is an error naming it.
inline Result<std::string> fetchBody(const std::string& url,
                                     const HttpOptions& o = quickHttpOptions()) {
  auto resp = httpGet(url, o);
  if (!resp) return tl::unexpected(resp.error());
  if ((*resp)->status() != 200) return fail("status " + (*resp)->statusText());
  return readAll(**resp);
}

// Makes `o` record each retry in `log` as "attempt N of M: <reason>".
inline void recordRetries(HttpOptions& o, std::vector<std::string>& log) {
  o.onRetry = [&log](int attempt, int maxAttempts, const std::string& reason) {
    log.push_back("attempt " + std::to_string(attempt) + " of " + std::to_string(maxAttempts) +
                  ": " + reason);
  };
}
