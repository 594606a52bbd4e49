#pragma once
// URLs as the HTTP client needs them: parsing an absolute http(s) URL into its
// parts, resolving a redirect's Location against it, and the small text helpers
// the proxy settings and file:// responses share.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

struct Url {
  std::string scheme;  // lower-case
  std::string userinfo;
  std::string host;  // IPv6 literals without brackets
  uint16_t port = 0;
  bool explicitPort = false;
  std::string target;  // path and query, never empty
};

// "scheme://[userinfo@]host[:port][/path][?query][#fragment]"; the fragment is
// dropped and a missing port is the scheme's default (0 for unknown schemes).
// Errors read "parse \"<text>\": <why>", as Go's url.Parse words them.
Result<Url> parseUrl(const std::string& text);

// 443 for https, 80 for http, 0 otherwise.
uint16_t defaultPort(std::string_view scheme);

// Length of a leading "scheme:" (without the colon), or 0 when there is none.
size_t schemeLength(std::string_view s);

// "%XX" escapes decoded; malformed escapes are kept as they are.
std::string percentDecode(std::string_view s);

// The host as it appears in a URL or Host header: IPv6 literals in brackets.
std::string hostForHeader(const std::string& host);

// Splits "host", "host:port", "[v6]" or "[v6]:port" into host (without brackets)
// and port; the port is "" when there is none. Fails on a bare IPv6 address.
Result<std::pair<std::string, std::string>> splitHostOptionalPort(std::string_view hostport);

// The URL with the password of its userinfo and the values of secret-looking query
// parameters (password, token, key, signature...) replaced by "xxxxx", and control
// characters percent-encoded, for every URL that is printed; works on malformed URLs
// too.
std::string redactedUrl(std::string_view text);

// "Get \"<url>\": ", the start of an HTTP client error, with the URL redacted.
std::string getErrorPrefix(std::string_view url);

// Resolves a Location value against the URL it came from (RFC 3986 reference
// resolution); the fragment is dropped.
std::string resolveUrl(const std::string& base, const std::string& reference);
