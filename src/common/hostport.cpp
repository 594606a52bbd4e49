/*
 * Splits and builds the "host:port" text of network addresses. Splitting cuts at the last colon,
 * then checks the brackets, and yields both parts or an error that quotes the input. Joining adds
 * brackets when the host itself holds a colon. The overloads for a numeric port and an address
 * object end in the string_view one, which holds that rule.
 */
#include "common/hostport.h"

namespace {

tl::unexpected<Error> addrError(std::string_view hostport, const char* reason) {
  return fail("address " + std::string(hostport) + ": " + reason);
}

}  // namespace

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return addrError(hostport, "missing port in address");
  std::string_view host;
  size_t openFrom = 0, closeFrom = 0;  // where a stray '[' resp. ']' would be an error
  // A colon was found, so the text has at least one character and index 0 exists.
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(hostport, "missing port in address");
    // The last colon must directly follow the bracket: "[::1]:80:90" has too many colons,
    // "[::1]x:80" no port.
    if (end + 1 != colon) {
      if (hostport[end + 1] == ':') return addrError(hostport, "too many colons in address");
      return addrError(hostport, "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    openFrom = 1;
    closeFrom = end + 1;
  } else {
    host = hostport.substr(0, colon);
    // An IPv6 host without brackets ends here: "::1" is cut into ":" and "1".
    if (host.find(':') != std::string_view::npos) return addrError(hostport, "too many colons in address");
  }
  if (hostport.find('[', openFrom) != std::string_view::npos)
    return addrError(hostport, "unexpected '[' in address");
  if (hostport.find(']', closeFrom) != std::string_view::npos)
    return addrError(hostport, "unexpected ']' in address");
  return std::pair{std::string(host), std::string(hostport.substr(colon + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  bool bracket = host.find(':') != std::string_view::npos;
  std::string out;
  // Three extra characters: two brackets and the colon.
  out.reserve(host.size() + port.size() + 3);
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += port;
  return out;
}

std::string joinHostPort(std::string_view host, int port) {
  return joinHostPort(host, std::to_string(port));
}

boost::asio::ip::address unmapIPv4(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::string joinHostPort(const boost::asio::ip::address& a, int port) {
  return joinHostPort(unmapIPv4(a).to_string(), port);
}
