#include <gtest/gtest.h>

#include "turn/peer_policy.h"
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
  };
  for (auto& c : cases)
    EXPECT_EQ(turn::peerAllowed(ip::make_address(c.addr), false), c.allowed) << c.addr;
  EXPECT_TRUE(turn::peerAllowed(ip::make_address("::ffff:127.0.0.1"), true));
  EXPECT_FALSE(turn::peerAllowed(ip::make_address("169.254.169.254"), true));
}

}  // namespace
