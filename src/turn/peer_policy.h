#pragma once
// Which peer addresses a client may open permissions and channels towards. A relay
// on the open internet must not become a way into the host itself or into the cloud
// metadata service, so loopback, unspecified, link-local, multicast and broadcast
// peers are refused, also when hidden in an IPv6 form that carries an IPv4 address.
#include <boost/asio/ip/address.hpp>

namespace turn {

// The IPv4 address carried by an IPv4-mapped, IPv4-compatible, 6to4 or NAT64 IPv6
// address, or the address itself.
boost::asio::ip::address embeddedIPv4(const boost::asio::ip::address& a);

// `allowLoopback` lifts the loopback rule only (tests and single-machine setups).
bool peerAllowed(const boost::asio::ip::address& a, bool allowLoopback);

}  // namespace turn
