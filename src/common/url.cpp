/*
 * Takes URLs apart, puts them together again and makes them fit to print. parseUrl checks an
 * absolute URL and yields a Url, going through splitHostOptionalPort for the host and using
 * redactedUrl when it quotes the text in an error. resolveUrl works separately on UriParts: it
 * splits both inputs, combines them and composes a string, without checking host or port. All
 * functions work on their arguments alone and share no state.
 */
#include "common/url.h"

#include <cctype>
#include <optional>

#include "common/hostport.h"
#include "common/text.h"

namespace {

bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first &&
         (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

std::optional<uint16_t> parsePort(std::string_view s) {
  // Five digits at most keep `v` below 100000, so it cannot overflow before the range check.
  // Leading zeros are accepted within that length, and port 0 is refused.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The five components of RFC 3986 (the fragment is never needed here).
struct UriParts {
  std::string scheme;
  bool hasAuthority = false;
  std::string authority;
  std::string path;
  bool hasQuery = false;
  std::string query;
};

UriParts splitUri(std::string_view s) {
  UriParts p;
  s = s.substr(0, s.find('#'));
  if (size_t sl = schemeLength(s); sl > 0) {
    p.scheme = std::string(s.substr(0, sl));
    s = s.substr(sl + 1);
  }
  if (s.substr(0, 2) == "//") {
    p.hasAuthority = true;
    // For "//h/p?q" the search finds index 3, so the authority is "h" and "/p?q" remains for the
    // path and query.
    size_t end = s.find_first_of("/?", 2);
    p.authority = std::string(s.substr(2, end == std::string_view::npos ? end : end - 2));
    s = end == std::string_view::npos ? "" : s.substr(end);
  }
  size_t q = s.find('?');
  p.path = std::string(s.substr(0, q));
  if (q != std::string_view::npos) {
    p.hasQuery = true;
    p.query = std::string(s.substr(q + 1));
  }
  return p;
}

// Moves one segment at a time from `in` to `out`, and ".." takes the last one off again:
// "/a/b/../c" builds "/a/b", falls back to "/a" and ends as "/a/c". A ".." with nothing left to
// remove is dropped, so "/../x" gives "/x".
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./" || in == "/.") {
      in = in.size() == 2 ? std::string_view("/") : in.substr(2);
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search skips a leading slash, so each segment moves together with the slash before it
      // and the next round starts at a slash.
      size_t next = in.find('/', in.front() == '/' ? 1 : 0);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view{} : in.substr(next);
    }
  }
  return out;
}

// Replaces whatever follows the last slash of the base path: "/a/b" with "c" gives "/a/c". A base
// with a host and no path counts as "/".
std::string mergePaths(const UriParts& base, const std::string& ref) {
  if (base.hasAuthority && base.path.empty()) return "/" + ref;
  size_t slash = base.path.rfind('/');
  return slash == std::string::npos ? ref : base.path.substr(0, slash + 1) + ref;
}

std::string composeUri(const UriParts& p) {
  std::string s = p.scheme.empty() ? "" : p.scheme + ":";
  if (p.hasAuthority) s += "//" + p.authority;
  s += p.path;
  if (p.hasQuery) s += "?" + p.query;
  return s;
}

}  // namespace

uint16_t defaultPort(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return 0;
}

// Stops at the first character a scheme cannot hold, so a colon later in a path is not mistaken
// for one. "host:80" does count as having a scheme, of length 4.
size_t schemeLength(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ':') return i;
    if (!isSchemeChar(s[i], i == 0)) return 0;
  }
  return 0;
}

// Makes a single pass, so decoded text is not decoded again: "%2541" gives "%41". A plus sign
// stays a plus sign.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    int hi = -1, lo = -1;
    if (s[i] == '%' && i + 2 < s.size() && (hi = hexValue(s[i + 1])) >= 0 &&
        (lo = hexValue(s[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string hostForHeader(const std::string& host) {
  // The host carries no port here, so a colon in it can only mean an IPv6 literal.
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

Result<std::pair<std::string, std::string>> splitHostOptionalPort(std::string_view hostport) {
  // A closing bracket at the end means the colons belong to an IPv6 literal: "[::1]" has no port,
  // "[::1]:80" has one. A bare "::1" goes to splitHostPort as it is.
  bool hasPort = hostport.find(':') != std::string_view::npos &&
                 (hostport.empty() || hostport.back() != ']');
  if (hasPort) return splitHostPort(hostport);
  return splitHostPort(std::string(hostport) + ":");  // an empty port
}

namespace {

// Query parameters whose values are credentials: passwords, tokens, keys, and the
// signatures and credentials of pre-signed download links.
bool isSecretParameter(std::string_view name) {
  // Matches parts of names, so "access_token" is covered, and so is a harmless name such as
  // "monkey". Hiding too much is accepted here.
  std::string key = toLower(name);
  for (std::string_view part : {"pass", "pwd", "token", "secret", "key", "sig", "credential", "auth"})
    if (key.find(part) != std::string::npos) return true;
  return false;
}

// The query's secret values replaced by "xxxxx".
std::string redactedQuery(std::string_view query) {
  std::string out;
  while (!query.empty()) {
    size_t amp = std::min(query.find('&'), query.size());
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    // A parameter without "=" or with an empty value is copied unchanged, as there is no value to
    // hide.
    if (eq != std::string_view::npos && eq + 1 < pair.size() && isSecretParameter(pair.substr(0, eq)))
      out.append(pair.substr(0, eq + 1)).append("xxxxx");
    else
      out.append(pair);
    if (amp < query.size()) out.push_back('&');
    // The minimum keeps the prefix within the view when the last pair has no "&" after it.
    query.remove_prefix(std::min(amp + 1, query.size()));
  }
  return out;
}

// Control characters percent-encoded: a URL from a manifest never moves the cursor,
// clears the screen or hides text on the terminal it is printed to.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f)
      out += strprintf("%%%02X", u);
    else
      out.push_back(c);
  }
  return out;
}

std::string redactedUserinfo(std::string_view text) {
  size_t start = text.find("://");
  if (start == std::string_view::npos) return std::string(text);
  start += 3;
  size_t end = std::min(text.find_first_of("/?#", start), text.size());
  size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string_view::npos || at < start) return std::string(text);
  size_t colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + "xxxxx" + std::string(text.substr(at));
}

}  // namespace

std::string redactedUrl(std::string_view text) {
  // The password is replaced first, and the query is then searched for in the new string, because
  // the replacement can shift every later position.
  std::string url = redactedUserinfo(text);
  if (url.find("://") != std::string::npos) {
    size_t query = url.find('?');
    if (query != std::string::npos) {
      size_t fragment = std::min(url.find('#', query), url.size());
      url = url.substr(0, query + 1) + redactedQuery(std::string_view(url).substr(query + 1, fragment - query - 1)) +
            url.substr(fragment);
    }
  }
  return printable(url);
}

std::string getErrorPrefix(std::string_view url) { return "Get " + quote(redactedUrl(url)) + ": "; }

Result<Url> parseUrl(const std::string& text) {
  auto bad = [&](const std::string& why) {
    return fail("parse " + quote(redactedUrl(text)) + ": " + why);
  };
  // Checked before the split, so that no control character can end up in the host or the target.
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return bad("invalid control character in URL");
  size_t sl = schemeLength(text);
  if (sl == 0 || text.compare(sl, 3, "://") != 0) return bad("missing protocol scheme");
  Url u;
  u.scheme = toLower(std::string_view(text).substr(0, sl));
  std::string_view rest = std::string_view(text).substr(sl + 3);
  rest = rest.substr(0, rest.find('#'));
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  if (target.empty() || target.front() == '?') u.target.push_back('/');
  u.target.append(target);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  auto hostPort = splitHostOptionalPort(authority);
  if (!hostPort) return bad("invalid host " + quote(std::string(authority)));
  const auto& [host, port] = *hostPort;
  if (host.empty()) return bad("missing host");
  u.host = host;
  u.explicitPort = !port.empty();
  if (u.explicitPort) {
    auto p = parsePort(port);
    if (!p) return bad("invalid port " + quote(":" + port) + " after host");
    u.port = *p;
  } else {
    u.port = defaultPort(u.scheme);
  }
  return u;
}

std::string resolveUrl(const std::string& base, const std::string& reference) {
  UriParts b = splitUri(base), r = splitUri(reference), t;
  // A reference with its own host keeps nothing of the base but, if it names none, the scheme:
  // "//other/x" against an https URL stays https.
  if (!r.scheme.empty() || r.hasAuthority) {
    t = r;
    t.path = removeDotSegments(r.path);
    if (t.scheme.empty()) t.scheme = b.scheme;
    return composeUri(t);
  }
  t.scheme = b.scheme;
  t.hasAuthority = b.hasAuthority;
  t.authority = b.authority;
  // Without a path the reference stays on the base document: "?x=2" replaces the query, and an
  // empty reference keeps the base's query too.
  if (r.path.empty()) {
    t.path = b.path;
    t.hasQuery = r.hasQuery || b.hasQuery;
    t.query = r.hasQuery ? r.query : b.query;
    return composeUri(t);
  }
  // "../c" against "/a/b?x" merges to "/a/../c" and reduces to "/c". The base's query is dropped,
  // since a reference with a path brings its own or none.
  t.path = removeDotSegments(r.path.front() == '/' ? r.path : mergePaths(b, r.path));
  t.hasQuery = r.hasQuery;
  t.query = r.query;
  return composeUri(t);
}
