/*
 * Chooses a proxy for a URL from environment variables, and separately turns a proxy setting into
 * host, port and authorization. proxyFor picks the variables by the URL's scheme, then has
 * proxyBypassed compare the target with the no-proxy list, entry by entry up to the first match.
 * An unparsable URL, another scheme or a match gives an empty string. No state is kept here
 * between calls.
 */
#include "common/proxy.h"

#include <algorithm>
#include <initializer_list>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "common/crypto.h"
#include "common/text.h"
#include "common/url.h"

namespace {

namespace ip = boost::asio::ip;
using boost::system::error_code;

// A variable that is set but empty is passed over, so the next name still gets its turn.
std::string firstEnv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::string v = getEnv(name);
    if (!v.empty()) return v;
  }
  return "";
}

bool isIpAddress(const std::string& host) {
  error_code ec;
  ip::make_address(host, ec);
  return !ec;
}

bool inCidr(const std::string& host, const std::string& cidr) {
  error_code ec;
  auto addr = ip::make_address(host, ec);
  if (ec) return false;
  if (addr.is_v4()) {
    auto n = ip::make_network_v4(cidr, ec);
    return !ec && n.canonical() == ip::network_v4(addr.to_v4(), n.prefix_length()).canonical();
  }
  auto n = ip::make_network_v6(cidr, ec);
  return !ec && n.canonical() == ip::network_v6(addr.to_v6(), n.prefix_length()).canonical();
}

bool noProxyEntryMatches(std::string entry, const std::string& host, int port) {
  if (entry.find('/') != std::string::npos) return inCidr(host, entry);
  auto split = splitHostOptionalPort(entry);
  std::string entryHost = split ? split->first : entry;  // a bare IPv6 address
  std::string entryPort = split ? split->second : "";
  if (!entryPort.empty() && std::to_string(port) != entryPort) return false;
  // "*.example.com" shrinks to ".example.com", then to "example.com", so it covers the bare domain
  // too.
  if (startsWith(entryHost, "*.")) entryHost.erase(0, 1);
  if (startsWith(entryHost, ".")) entryHost.erase(0, 1);
  if (endsWith(entryHost, ".")) entryHost.pop_back();
  if (entryHost.empty()) return false;
  if (host == entryHost) return true;
  // Addresses must match whole; as a suffix, "0.0.1" would match 10.0.0.1.
  if (isIpAddress(host)) return false;
  // The dot keeps "example.com" from matching "notexample.com"; the size check keeps its index in
  // range.
  return host.size() > entryHost.size() && endsWith(host, entryHost) &&
         host[host.size() - entryHost.size() - 1] == '.';
}

}  // namespace

bool proxyBypassed(const std::string& rawHost, int port, const std::string& noProxy) {
  std::string host = toLower(rawHost);
  if (startsWith(host, "[") && endsWith(host, "]")) host = host.substr(1, host.size() - 2);
  if (endsWith(host, ".")) host.pop_back();
  size_t pos = 0;
  while (pos <= noProxy.size()) {
    size_t end = std::min(noProxy.find(',', pos), noProxy.size());
    std::string entry = toLower(trim(std::string_view(noProxy).substr(pos, end - pos)));
    // After the last entry end is the list's size, so this step ends the loop.
    pos = end + 1;
    if (entry == "*") return true;
    if (!entry.empty() && noProxyEntryMatches(entry, host, port)) return true;
  }
  return false;
}

std::string proxyFor(const std::string& url) {
  auto u = parseUrl(url);
  if (!u) return "";
  std::string proxy;
  if (u->scheme == "https")
    proxy = firstEnv({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  else if (u->scheme == "http")
    proxy = firstEnv({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  if (proxy.empty() || proxyBypassed(u->host, u->port, firstEnv({"no_proxy", "NO_PROXY"})))
    return "";
  return proxy;
}

Result<Proxy> parseProxy(const std::string& text) {
  // Requiring "://" as well makes "proxy:3128" a host and port, whatever schemeLength finds before
  // the colon.
  std::string withScheme =
      schemeLength(text) > 0 && text.find("://") != std::string::npos ? text : "http://" + text;
  auto u = parseUrl(withScheme);
  if (!u) return wrap("invalid proxy URL: ", u.error());
  if (u->scheme != "http")
    return fail("proxy scheme " + quote(u->scheme) + " is not supported (use http://)");
  Proxy p{u->host, u->explicitPort ? u->port : uint16_t{1080}, ""};
  if (!u->userinfo.empty()) {
    // Splitting before decoding keeps an encoded colon (%3A) from being taken as the separator.
    size_t colon = u->userinfo.find(':');
    std::string user = percentDecode(std::string_view(u->userinfo).substr(0, colon));
    std::string pass = colon == std::string::npos
                           ? ""
                           : percentDecode(std::string_view(u->userinfo).substr(colon + 1));
    p.authorization = "Basic " + base64(asBytes(user + ":" + pass));
  }
  return p;
}
