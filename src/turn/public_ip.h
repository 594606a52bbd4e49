#pragma once
// The address the relay advertises: one given by the user, else what public STUN
// servers see of this machine, else the machine's own first usable IPv4 address, so
// that a relay on a network without internet access still starts.
#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/result.h"
#include "common/signal_context.h"

namespace turn {

// Tried in this order; three operators, so one outage or block does not end discovery.
inline constexpr std::array<const char*, 3> kPublicStunServers = {
    "stun.l.google.com:19302",
    "stun.cloudflare.com:3478",
    "stun.nextcloud.com:443",
};
// Name resolution, then the exchange (with its retransmissions), are bounded apart.
inline constexpr std::chrono::seconds kStunDialTimeout{3};
inline constexpr std::chrono::seconds kStunExchangeTimeout{3};
// RFC 5389 section 7.2.1: the first retransmission after 500 ms, doubling after that.
inline constexpr std::chrono::milliseconds kStunInitialRto{500};

// KELVRA_TURN_STUN_SERVERS (host:port, comma-separated) when set, else the list above.
std::vector<std::string> stunServers();

// The explicit address, else KELVRA_TURN_PUBLIC_IP, else discovery, else localIPv4().
// The first non-blank of the two texts decides alone; the only error is
// "invalid public IP %q" for such a text that is no IPv4 or IPv6 address.
Result<boost::asio::ip::address> resolvePublicIP(SignalContext* ctx, std::string_view explicitIP);

// The first address a server of stunServers() reports; the last query's error when
// none does, "no STUN server answered" for an empty list.
Result<boost::asio::ip::address> stunPublicIP(SignalContext* ctx);

// One Binding request to `server` (host:port) over IPv4; the address of its
// XOR-MAPPED-ADDRESS, or "no XOR-MAPPED-ADDRESS from <server>" when the transaction
// ends without one. A cancelled context stops the query before its socket opens.
Result<boost::asio::ip::address> stunQuery(SignalContext* ctx, const std::string& server);

// The first global unicast IPv4 address of the machine's interfaces (private ranges
// count), or 127.0.0.1. Never fails.
boost::asio::ip::address localIPv4();

// Every address of the machine's interfaces, IPv4 and IPv6, in system order; empty
// when the list cannot be read.
std::vector<boost::asio::ip::address> interfaceAddresses();

// The choice localIPv4 makes, over an interface address list in system order.
struct InterfaceAddress {
  boost::asio::ip::address ip;
  bool hasNetmask = true;
};
boost::asio::ip::address pickLocalIPv4(const std::vector<InterfaceAddress>& addresses);

}  // namespace turn
