#pragma once
// Which peer addresses a client may open permissions and channels towards. A relay
// on the open internet must not become a way into the host itself or into the cloud
// metadata service, so loopback, unspecified, link-local, site-local, multicast and
// broadcast peers are refused, and so are the relay host's own addresses, also when
// hidden in an IPv6 form that carries an IPv4 address.
#include <span>

#include <boost/asio/ip/address.hpp>

namespace turn {

// The IPv4 address carried by an IPv4-mapped, IPv4-translated (::ffff:0:a.b.c.d),
// IPv4-compatible, 6to4, Teredo (the client's address) or NAT64 IPv6 address, or the
// address itself.
boost::asio::ip::address embeddedIPv4(const boost::asio::ip::address& a);

// `own` holds the relay host's addresses (public, bound, interfaces). `allowLoopback`
// lifts the loopback and own-address rules only (tests and single-machine setups).
bool peerAllowed(const boost::asio::ip::address& a, bool allowLoopback,
                 std::span<const boost::asio::ip::address> own = {});

}  // namespace turn
