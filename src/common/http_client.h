#pragma once
// A small HTTP(S) client for downloads: redirects, proxies from the environment,
// TLS with the host's CA store (or the compiled-in bundle), connect and idle
// time-outs, and retries of connection failures and 5xx answers. file:// URLs are
// served from the local file system.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/http_response.h"
#include "common/result.h"

struct HttpOptions {
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::milliseconds idleTimeout{60000};  // no byte for this long fails the read
  // Whole request time-out; zero means none (downloads). The CDP probe sets 500 ms.
  std::chrono::milliseconds totalTimeout{0};
  int maxAttempts = 3;  // connection failures and 5xx answers are retried
  int maxRedirects = 10;
  // A descriptor that turns readable when the request is to be abandoned (a signal
  // context's cancelFd()); the operation under way then fails at once. -1: none.
  int cancelFd = -1;
  // False for a local endpoint that no proxy should see (the CDP probe).
  bool useProxy = true;
  // Called when an attempt fails and another follows, before the back-off, with the
  // attempt about to start (2, 3, ...), the attempt limit and why the previous one
  // failed ("HTTP 503 Service Unavailable", or the error). Retries are silent without it.
  std::function<void(int attempt, int maxAttempts, const std::string& reason)> onRetry;
};

// Sends a GET and returns once the final (non-redirect) response's header has
// arrived. Transport failures are errors; any HTTP status is a response.
Result<std::unique_ptr<HttpResponse>> httpGet(const std::string& url,
                                              const HttpOptions& options = {});
