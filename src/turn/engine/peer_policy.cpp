/*
 * Judges peers by the address they finally lead to. embeddedIPv4() reduces IPv6 forms that carry
 * an IPv4 address, peerAllowed() applies the IPv4 or IPv6 rules to the result, and
 * peerPortAllowed() adds the check against the host's own addresses. Nothing is stored between
 * calls.
 */
#include "turn/engine/peer_policy.h"

namespace turn {

namespace ip = boost::asio::ip;

ip::address embeddedIPv4(const ip::address& a) {
  if (!a.is_v6()) return a;
  auto b = a.to_v6().to_bytes();
  auto v4At = [&](size_t i) { return ip::address(ip::address_v4({b[i], b[i + 1], b[i + 2], b[i + 3]})); };
  auto zero = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      if (b[i] != 0) return false;
    return true;
  };
  if (zero(0, 10) && b[10] == 0xff && b[11] == 0xff) return v4At(12);          // ::ffff:a.b.c.d
  if (zero(0, 8) && b[8] == 0xff && b[9] == 0xff && zero(10, 12)) return v4At(12);  // ::ffff:0:a.b.c.d
  // Each byte is flipped: a tail of 3f ff fd d6 gives 192.0.2.41.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0)                  // Teredo 2001::/32,
    return ip::address(ip::address_v4({uint8_t(~b[12]), uint8_t(~b[13]), uint8_t(~b[14]), uint8_t(~b[15])}));  // client inverted
  // The all-zero address :: is left out here, so it stays IPv6 and v6Allowed() refuses it as
  // unspecified.
  if (zero(0, 12) && !zero(12, 16)) {                                         // ::a.b.c.d
    if (zero(12, 15) && b[15] == 1) return a;                                 // ::1 stays IPv6 loopback
    return v4At(12);
  }
  if (b[0] == 0x20 && b[1] == 0x02) return v4At(2);                           // 2002:aabb:ccdd::/48
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) {
    if (zero(4, 12)) return v4At(12);                                         // 64:ff9b::/96
    if (b[4] == 0x00 && b[5] == 0x01) return v4At(12);                        // 64:ff9b:1::/48
  }
  return a;
}

namespace {

bool v4Allowed(const ip::address_v4& v4, bool allowLoopback) {
  auto b = v4.to_bytes();
  if (b[0] == 127) return allowLoopback;
  if (b[0] == 0) return false;                                  // 0.0.0.0/8
  if (b[0] == 169 && b[1] == 254) return false;                 // link-local, cloud metadata
  if (b[0] >= 224 && b[0] <= 239) return false;                 // multicast
  if (v4 == ip::address_v4::broadcast()) return false;
  return true;
}

// Sees only addresses that embeddedIPv4() left as IPv6, so the IPv4 rules need no repeating here.
bool v6Allowed(const ip::address_v6& v6, bool allowLoopback) {
  if (v6.is_loopback()) return allowLoopback;
  if (v6.is_unspecified() || v6.is_link_local() || v6.is_site_local() || v6.is_multicast()) return false;
  return true;
}

}  // namespace

bool peerAllowed(const ip::address& a, bool allowLoopback) {
  ip::address carried = embeddedIPv4(a);
  if (carried.is_v4()) return v4Allowed(carried.to_v4(), allowLoopback);
  return v6Allowed(carried.to_v6(), allowLoopback);
}

bool peerPortAllowed(const ip::address& a, uint16_t port, bool allowLoopback, std::span<const ip::address> own,
                     PortRange relayPorts) {
  if (!peerAllowed(a, allowLoopback)) return false;
  // With relay ports 49152 to 65535, port 50000 on an own address passes here, while port 22 goes
  // on to the comparison below.
  if (allowLoopback || (port >= relayPorts.min && port <= relayPorts.max)) return true;
  // Both sides are reduced before comparing, so 2002:cb00:7105:: matches an own address of
  // 203.0.113.5.
  ip::address carried = embeddedIPv4(a);
  for (auto& mine : own)
    if (embeddedIPv4(mine) == carried) return false;
  return true;
}

}  // namespace turn
