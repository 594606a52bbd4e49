#pragma once
// Which peers a client may open permissions and channels towards and send to. A relay
// on the open internet must not become a way into the host itself or into the cloud
// metadata service, so loopback, unspecified, link-local, site-local, multicast and
// broadcast peers are refused, and the relay host's own addresses (also when hidden
// in an IPv6 form that carries an IPv4 address) are peers only on the relay's own
// ports: there they are other clients' relayed addresses (two WebRTC peers relaying
// through the same server reach each other that way), elsewhere the host's services.
#include <cstdint>
#include <span>

#include <boost/asio/ip/address.hpp>

namespace turn {

// The IPv4 address carried by an IPv4-mapped, IPv4-translated (::ffff:0:a.b.c.d),
// IPv4-compatible, 6to4, Teredo (the client's address) or NAT64 IPv6 address, or the
// address itself.
boost::asio::ip::address embeddedIPv4(const boost::asio::ip::address& a);

// Whether `a` may be a peer at all (a permission names an address, not a port).
// `allowLoopback` lifts the loopback rule only (tests and single-machine setups).
bool peerAllowed(const boost::asio::ip::address& a, bool allowLoopback);

// The ports the relay hands out, both ends included.
struct PortRange {
  uint16_t min = 0;
  uint16_t max = 0;
};

// Whether data may go to `port` on `a`: peerAllowed(), and one of the relay host's
// own addresses `own` (public, bound, interfaces) only on a port in `relayPorts`.
// `allowLoopback` lifts the own-address rule too.
bool peerPortAllowed(const boost::asio::ip::address& a, uint16_t port, bool allowLoopback,
                     std::span<const boost::asio::ip::address> own, PortRange relayPorts);

}  // namespace turn
