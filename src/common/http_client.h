#pragma once
// A small HTTP(S) client for downloads: redirects, proxies from the environment,
// TLS with the host's CA store (or the compiled-in bundle), connect and idle
// time-outs, and retries of connection failures and 5xx answers. file:// URLs are
// served from the local file system.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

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
  // Prefix for the one line printed before a retry ("runtime: ").
  std::string logPrefix;
};

class HttpResponse {
public:
  virtual ~HttpResponse() = default;
  virtual int status() const = 0;
  // "404 Not Found"
  virtual std::string statusText() const = 0;
  // Declared Content-Length, or -1 when none was sent.
  virtual int64_t contentLength() const = 0;
  // Reads up to `n` body bytes; 0 means end of body.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// Sends a GET and returns once the final (non-redirect) response's header has
// arrived. Transport failures are errors; any HTTP status is a response.
Result<std::unique_ptr<HttpResponse>> httpGet(const std::string& url,
                                              const HttpOptions& options = {});

// The proxy the environment names for `url`, or "" for a direct connection. Each
// variable is read lower-case first, then upper-case (as curl does): for https URLs
// https_proxy then all_proxy, for http URLs http_proxy then all_proxy. no_proxy
// exempts hosts; localhost is not exempt unless it says so.
std::string proxyFor(const std::string& url);

// Whether a no_proxy list exempts host:port. Entries are comma-separated: "*" (all),
// a host name matching exactly or as a domain suffix (a leading dot is optional), an
// IP address or CIDR range, each with an optional ":port".
bool proxyBypassed(const std::string& host, int port, const std::string& noProxy);

// Resolves a Location value against the URL it came from (RFC 3986 reference
// resolution); the fragment is dropped.
std::string resolveUrl(const std::string& base, const std::string& reference);
