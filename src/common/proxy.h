#pragma once
// Proxy settings from the environment, read as curl and Go read them.
#include <cstdint>
#include <string>

#include "common/result.h"

struct Proxy {
  std::string host;
  uint16_t port = 0;
  std::string authorization;  // "Basic ...", or empty
};

// The proxy the environment names for `url`, or "" for a direct connection. Each
// variable is read lower-case first, then upper-case (as curl does): for https URLs
// https_proxy then all_proxy, for http URLs http_proxy then all_proxy. no_proxy
// exempts hosts; localhost is not exempt unless it says so.
std::string proxyFor(const std::string& url);

// Whether a no_proxy list exempts host:port. Entries are comma-separated: "*" (all),
// a host name matching exactly or as a domain suffix (a leading dot is optional), an
// IP address or CIDR range, each with an optional ":port".
bool proxyBypassed(const std::string& host, int port, const std::string& noProxy);

// An http:// proxy URL; "host:port" without a scheme is accepted, as curl does, and
// the port defaults to curl's 1080. Credentials become a Basic authorization.
Result<Proxy> parseProxy(const std::string& text);
