/*
 * Pins down which peer addresses a relay client may reach. The first two tests give peerAllowed an
 * address alone, with a flag that lets loopback in. The last one adds the port, the host's own
 * addresses and the relay port range through peerPortAllowed. These are plain calls, with no
 * socket opened.
 */
#include <gtest/gtest.h>

#include "turn/engine/peer_policy.h"
#include "turn_test_client.h"

namespace {

namespace ip = boost::asio::ip;
using turn_test::kLoopbackPeers;

TEST(PeerPolicy, EveryLoopbackAddressIsRefusedUnlessAllowed) {
  for (const char* peer : kLoopbackPeers) {
    EXPECT_FALSE(turn::peerAllowed(ip::make_address(peer), false)) << peer;
    EXPECT_TRUE(turn::peerAllowed(ip::make_address(peer), true)) << peer;
  }
}

TEST(PeerPolicy, IPv4HiddenInIPv6FormsIsJudgedAsIPv4) {
  struct Case {
    const char* addr;
    bool allowed;
  };
  const Case cases[] = {
      {"::ffff:127.0.0.1", false},  {"::127.0.0.1", false},       {"2002:7f00:1::", false},
      {"64:ff9b::a9fe:a9fe", false}, {"64:ff9b:1::7f00:1", false}, {"::1", false},
      {"fe80::1", false},            {"ff02::1", false},           {"::", false},
      {"::ffff:8.8.8.8", true},      {"2002:808:808::", true},     {"2001:db8::1", true},
      {"10.1.2.3", true},
      // ::ffff:0:127.0.0.1, and Teredo whose inverted client part is 127.0.0.1
      {"::ffff:0:7f00:1", false},    {"2001:0:4136:e378:8000:63bf:80ff:fffe", false},
      {"::ffff:0:808:808", true},    {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", true},
      {"fec0::1", false},            {"fed0::1", false},           {"fe00::1", true},
  };
  for (auto& c : cases)
    EXPECT_EQ(turn::peerAllowed(ip::make_address(c.addr), false), c.allowed) << c.addr;
  EXPECT_TRUE(turn::peerAllowed(ip::make_address("::ffff:127.0.0.1"), true));
  // The loopback flag does not open link-local addresses.
  EXPECT_FALSE(turn::peerAllowed(ip::make_address("169.254.169.254"), true));
}

// The relay host's own addresses are peers on the relay's ports only: there another
// client's relayed address lives, elsewhere a service of the host.
TEST(PeerPolicy, TheRelayHostsOwnAddressesArePeersOnRelayPortsOnly) {
  const ip::address own[] = {ip::make_address("10.77.0.1"), ip::make_address("2001:db8::7")};
  const turn::PortRange relayPorts{49160, 49200};
  // The first three are spellings of one address, 2002:a4d:1:: carrying 0a4d:0001, so a single
  // IPv4 entry in `own` must match them all.
  for (const char* peer : {"10.77.0.1", "::ffff:10.77.0.1", "2002:a4d:1::", "2001:db8::7"}) {
    SCOPED_TRACE(peer);
    auto a = ip::make_address(peer);
    EXPECT_TRUE(turn::peerAllowed(a, false)) << "a permission names no port";
    // The range includes both of its ends: 49160 and 49200 pass, 49159 and 49201 do not.
    for (uint16_t port : {49160, 49180, 49200})
      EXPECT_TRUE(turn::peerPortAllowed(a, port, false, own, relayPorts)) << port;
    for (uint16_t port : {22, 49159, 49201})
      EXPECT_FALSE(turn::peerPortAllowed(a, port, false, own, relayPorts)) << port;
    EXPECT_TRUE(turn::peerPortAllowed(a, 22, true, own, relayPorts));
  }
  // A neighbour that is not in `own` is not held to the relay ports.
  EXPECT_TRUE(turn::peerPortAllowed(ip::make_address("10.77.0.2"), 22, false, own, relayPorts));
  EXPECT_FALSE(turn::peerPortAllowed(ip::make_address("169.254.169.254"), 49180, false, own, relayPorts))
      << "the relay's ports do not open what is refused anyway";
}

}  // namespace
