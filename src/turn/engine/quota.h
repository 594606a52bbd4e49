#pragma once
// Live allocations per client IP address. All ports and transports of one address
// share one count, so a client cannot exceed the limit by opening more sockets.
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace turn {

// The host part of an address text ("203.0.113.7:5000" -> "203.0.113.7",
// "[2001:db8::1]:5000" -> "2001:db8::1"); the whole text when it has no port; "" for "".
std::string turnAddrIP(std::string_view addrText);

// Called by the relay's threads while the launcher may read it, hence the lock.
// allow() and add() are separate steps (check on request, count on creation, before
// the answer leaves), so Allocate requests of one address that arrive on different
// threads at the same moment can all pass the check: at most one per thread.
class Quota {
public:
  // `limit` below 1 disables the quota: everything is allowed, nothing is counted.
  explicit Quota(int limit) : limit_(limit) {}

  // Whether the client's address has fewer than `limit` live allocations. IPv4-mapped
  // IPv6 addresses count as their IPv4 address.
  bool allow(const boost::asio::ip::address& client);
  void add(const boost::asio::ip::address& client);
  void remove(const boost::asio::ip::address& client);

  int limit() const { return limit_; }
  // Live allocations counted for an IP address in text form ("2001:db8::1").
  int count(const std::string& ip) const;

private:
  mutable std::mutex mu_;
  const int limit_;
  std::map<std::string, int> byIP_;
};

}  // namespace turn
