/*
 * Keeps a locked count per client address that allow() compares with the limit. Each add() needs
 * one later remove() for the same address, or the count stays too high.
 */
#include "turn/engine/quota.h"

#include "common/hostport.h"

namespace turn {

std::string turnAddrIP(std::string_view addrText) {
  auto split = splitHostPort(addrText);
  if (!split) return std::string(addrText);
  return split->first;
}

bool Quota::allow(const boost::asio::ip::address& client) {
  if (limit_ < 1) return true;
  std::string ip = unmapIPv4(client).to_string();
  std::lock_guard lock(mu_);
  auto it = byIP_.find(ip);
  // With a limit of 2, a count of 1 passes and a count of 2 doesn't.
  return it == byIP_.end() || it->second < limit_;
}

void Quota::add(const boost::asio::ip::address& client) {
  if (limit_ < 1) return;
  std::string ip = unmapIPv4(client).to_string();
  std::lock_guard lock(mu_);
  ++byIP_[ip];
}

void Quota::remove(const boost::asio::ip::address& client) {
  if (limit_ < 1) return;
  std::string ip = unmapIPv4(client).to_string();
  std::lock_guard lock(mu_);
  auto it = byIP_.find(ip);
  if (it == byIP_.end()) return;
  // Entries go when they reach zero, so the map holds only addresses with allocations.
  if (it->second > 1) --it->second;
  else byIP_.erase(it);
}

int Quota::count(const std::string& ip) const {
  std::lock_guard lock(mu_);
  auto it = byIP_.find(ip);
  return it == byIP_.end() ? 0 : it->second;
}

}  // namespace turn
