/*
 * Settles on one IP address in descending order of preference, and lists the addresses of the
 * local interfaces. resolvePublicIP is the entry point: a configured text ends the search at once,
 * otherwise control passes to stunPublicIP, and its failure falls through to localIPv4. For each
 * server, stunQuery runs two blocking steps in turn: openUdp4 resolves the name and connects a
 * socket, then bindingTransaction exchanges messages on it. The interface functions need no
 * network traffic and report no error, so the fallback yields an address in every case.
 */
#include "turn/public_ip.h"

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ifaddrs.h>
#include <memory>
#include <mutex>
#include <optional>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "common/fs.h"
#include "common/hostport.h"
#include "common/text.h"
#include "turn/proto/stun.h"

namespace turn {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using Clock = std::chrono::steady_clock;

// A null context counts as one that is not cancelled.
bool isCancelled(SignalContext* ctx) { return ctx && ctx->cancelled(); }

// getaddrinfo cannot be interrupted, so it runs on a thread of its own that may
// outlive the wait; the shared record keeps its result valid for both.
struct Lookup {
  // Guards the three result fields below, which the lookup thread writes and the waiter reads.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  in_addr addr{};
};

Result<in_addr> resolveIPv4(SignalContext* ctx, const std::string& host) {
  in_addr literal{};
  if (::inet_pton(AF_INET, host.empty() ? "127.0.0.1" : host.c_str(), &literal) == 1) return literal;
  in6_addr literal6{};
  if (::inet_pton(AF_INET6, host.c_str(), &literal6) == 1)
    return fail("address " + host + ": no suitable address found");

  auto lookup = std::make_shared<Lookup>();
  try {
    // Captures copies of the pointer and the host, since the caller may have returned on timeout
    // or cancellation while getaddrinfo still runs.
    std::thread([lookup, host] {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_DGRAM;
      addrinfo* res = nullptr;
      int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
      // Locked only after getaddrinfo returns; holding the mutex during the lookup would keep the
      // waiter from noticing a cancellation or its deadline.
      std::lock_guard lock(lookup->mu);
      lookup->rc = rc;
      if (rc == 0 && res) lookup->addr = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
      else if (rc == 0) lookup->rc = EAI_NONAME;
      if (res) ::freeaddrinfo(res);
      lookup->done = true;
      lookup->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return fail("lookup " + host + ": " + e.what());
  }

  // Slices short enough that an interrupt ends the wait promptly.
  auto deadline = Clock::now() + kStunDialTimeout;
  std::unique_lock lock(lookup->mu);
  // done is tested first, so a finished lookup wins over a deadline that passes at the same
  // moment. Spurious wakeups only cause another round.
  while (!lookup->done) {
    if (isCancelled(ctx)) return fail("lookup " + host + ": operation was canceled");
    if (Clock::now() >= deadline) return fail("lookup " + host + ": i/o timeout");
    lookup->cv.wait_for(lock, std::chrono::milliseconds(100));
  }
  if (lookup->rc != 0) {
    const char* why = lookup->rc == EAI_NONAME || lookup->rc == EAI_NODATA ? "no such host"
                                                                          : ::gai_strerror(lookup->rc);
    return fail("lookup " + host + ": " + why);
  }
  return lookup->addr;
}

// On success the caller owns the returned descriptor and has to close it.
Result<int> openUdp4(SignalContext* ctx, const std::string& server) {
  if (isCancelled(ctx)) return fail("dial udp4 " + server + ": operation was canceled");
  auto hostPort = splitHostPort(server);
  if (!hostPort) return wrap("dial udp4: ", hostPort.error());
  const auto& [host, portText] = *hostPort;
  char* end = nullptr;
  // strtol reports overflow only through errno and does not reset it on success, so a stale value
  // would reject a good port.
  errno = 0;
  long port = std::strtol(portText.c_str(), &end, 10);
  if (portText.empty() || *end != '\0' || errno != 0 || port < 0 || port > 65535)
    return fail("dial udp4: address " + server + ": invalid port");

  auto ip = resolveIPv4(ctx, host);
  if (!ip) return wrap("dial udp4 " + server + ": ", ip.error());

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("dial udp4 " + server + ": socket: " + lastError().message(), lastError());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr = *ip;
  // Connected, so the kernel drops datagrams from anyone but the server.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    // Saved before close, which may overwrite errno.
    std::error_code ec = lastError();
    ::close(fd);
    return fail("dial udp4 " + server + ": " + ec.message(), ec);
  }
  return fd;
}

// One Binding transaction: the request is sent again after 500 ms, 1.5 s, ... until
// an answer with our transaction ID arrives or the deadline passes. Any other
// datagram is ignored; an ICMP refusal ends the transaction at once.
std::optional<address> bindingTransaction(int fd) {
  stun::TransactionId id = stun::newTransactionId();
  // Each retransmission sends these same bytes, so a late answer to an earlier send still matches
  // the ID.
  const Bytes request = stun::Builder(stun::method::Binding, stun::Class::Request, id).take();
  const auto deadline = Clock::now() + kStunExchangeTimeout;
  auto rto = std::chrono::duration_cast<Clock::duration>(kStunInitialRto);
  auto nextSend = Clock::now();
  uint8_t buf[2048];
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    // With a 500 ms start and a 3 s limit, requests leave at about 0, 0.5 and 1.5 s; the next
    // would be due at 3.5 s, past the deadline.
    if (now >= nextSend) {
      if (::send(fd, request.data(), request.size(), 0) < 0 && errno != EINTR && errno != EAGAIN &&
          errno != ENOBUFS)
        return std::nullopt;
      nextSend = now + rto;
      rto *= 2;
    }
    auto wait = std::min(nextSend, deadline) - Clock::now();
    // Rounded up: a remainder of 0.4 ms cut to 0 would make poll return at once and the loop spin
    // until the time came.
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    pollfd p{fd, POLLIN, 0};
    // The clock may have passed the target since the top of the loop, and poll takes a negative
    // timeout as no timeout at all.
    int ready = ::poll(&p, 1, std::max(ms, 0));
    if (ready <= 0) continue;  // time to resend, the deadline, or EINTR
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    // The parsed message points into buf, so it must not be used after the next recv; only the
    // decoded address leaves the loop.
    auto msg = stun::parse(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
    if (!msg || msg->id != id || msg->method != stun::method::Binding) continue;
    if (msg->cls == stun::Class::Error) return std::nullopt;
    if (msg->cls != stun::Class::Success) continue;
    const stun::Attribute* xma = msg->find(stun::attr::XorMappedAddress);
    if (!xma) return std::nullopt;
    auto mapped = stun::decodeXorAddress(*xma, id);
    if (!mapped) return std::nullopt;
    return mapped->ip;
  }
}

bool isGlobalUnicastV4(const address_v4& ip) {
  uint32_t v = ip.to_uint();
  if (v == 0 || v == 0xFFFFFFFFu) return false;  // unspecified, limited broadcast
  if ((v >> 24) == 127) return false;             // loopback
  if ((v >> 16) == 0xA9FE) return false;          // link-local 169.254.0.0/16
  if ((v >> 28) == 0xE) return false;             // multicast 224.0.0.0/4
  return true;
}

}  // namespace

// A blank setting selects the built-in list, but one holding only commas gives an empty list,
// which stunPublicIP reports as an error.
std::vector<std::string> stunServers() {
  std::string configured = getEnv("KELVRA_TURN_STUN_SERVERS");
  std::vector<std::string> servers;
  if (trim(configured).empty()) {
    servers.assign(kPublicStunServers.begin(), kPublicStunServers.end());
    return servers;
  }
  size_t start = 0;
  // For "a:1,b:2" (size 7) start goes 0, 4, 8 and the loop ends. After a trailing comma start
  // equals the size, where substr is still valid and yields an empty entry that is skipped.
  while (start <= configured.size()) {
    size_t comma = configured.find(',', start);
    if (comma == std::string::npos) comma = configured.size();
    std::string one = trim(std::string_view(configured).substr(start, comma - start));
    if (!one.empty()) servers.push_back(one);
    start = comma + 1;
  }
  return servers;
}

Result<address> resolvePublicIP(SignalContext* ctx, std::string_view explicitIP) {
  for (std::string candidate : {trim(explicitIP), trim(getEnv("KELVRA_TURN_PUBLIC_IP"))}) {
    if (candidate.empty()) continue;
    boost::system::error_code ec;
    address ip = boost::asio::ip::make_address(candidate, ec);
    // A zone names an interface of this machine; peers elsewhere cannot use it.
    if (ec || candidate.find('%') != std::string::npos) return fail("invalid public IP " + quote(candidate));
    return ip;
  }
  // The discovery error is dropped here, as the local address takes over.
  if (auto discovered = stunPublicIP(ctx)) return discovered;
  return localIPv4();
}

// Servers are asked one after another, so the waits of unresponsive ones add up. Once the context
// is cancelled, each remaining query fails at the first check in openUdp4.
Result<address> stunPublicIP(SignalContext* ctx) {
  std::optional<Error> last;
  for (const std::string& server : stunServers()) {
    auto ip = stunQuery(ctx, server);
    if (ip) return ip;
    last = ip.error();
  }
  if (last) return tl::unexpected(*last);
  return fail("no STUN server answered");
}

Result<address> stunQuery(SignalContext* ctx, const std::string& server) {
  auto fd = openUdp4(ctx, server);
  if (!fd) return tl::unexpected(fd.error());
  FileDescriptor socket(*fd);
  if (auto ip = bindingTransaction(socket.get())) return *ip;
  return fail("no XOR-MAPPED-ADDRESS from " + server);
}

address pickLocalIPv4(const std::vector<InterfaceAddress>& addresses) {
  for (const InterfaceAddress& a : addresses) {
    // The is_v4 test has to come before to_v4 below, which throws for an IPv6 address.
    if (!a.hasNetmask || a.ip.is_loopback() || !a.ip.is_v4()) continue;
    if (isGlobalUnicastV4(a.ip.to_v4())) return a.ip;
  }
  return address_v4::loopback();
}

address localIPv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return address_v4::loopback();
  std::vector<InterfaceAddress> addresses;
  for (const ifaddrs* it = list; it; it = it->ifa_next) {
    // getifaddrs also lists interfaces without an address, whose ifa_addr is null.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    // address_v4 takes its integer in host byte order, hence ntohl. The values are copied, so the
    // list can be freed before the choice is made.
    addresses.push_back({address_v4(ntohl(in->sin_addr.s_addr)), it->ifa_netmask != nullptr});
  }
  ::freeifaddrs(list);
  return pickLocalIPv4(addresses);
}

std::vector<address> interfaceAddresses() {
  std::vector<address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      out.push_back(address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      // The IPv6 bytes are already in network order, as bytes_type expects. The scope ID is not
      // carried over, so link-local addresses appear without their zone.
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      out.push_back(boost::asio::ip::address_v6(bytes));
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace turn
