#include <gtest/gtest.h>

#include <vector>

#include "turn/engine/allocation.h"

namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;
using udp = ip::udp;
using turn::Allocation;
using turn::Clock;

ip::address addr(const char* text) { return ip::make_address(text); }
udp::endpoint peer(const char* text, uint16_t port) { return {addr(text), port}; }

const Clock::time_point t0 = Clock::now();

TEST(TurnAllocation, PermissionsLastFiveMinutesAndRefreshTogether) {
  Allocation a;
  std::vector<ip::address> peers{addr("198.51.100.1"), addr("198.51.100.2")};
  ASSERT_EQ(a.permit(peers, t0), 0);
  EXPECT_TRUE(a.permitted(addr("198.51.100.2"), t0 + turn::kPermissionLifetime - 1s));
  EXPECT_FALSE(a.permitted(addr("198.51.100.2"), t0 + turn::kPermissionLifetime));
  EXPECT_FALSE(a.permitted(addr("198.51.100.3"), t0)) << "only the addresses named";

  ASSERT_EQ(a.permit(std::vector{addr("198.51.100.1")}, t0 + 200s), 0);
  EXPECT_TRUE(a.permitted(addr("198.51.100.1"), t0 + turn::kPermissionLifetime + 1s));
  EXPECT_FALSE(a.permitted(addr("198.51.100.2"), t0 + turn::kPermissionLifetime + 1s));
}

TEST(TurnAllocation, PermissionsBeyondTheLimitAreRefusedAllOrNone) {
  Allocation a;
  std::vector<ip::address> full;
  for (size_t i = 0; i < turn::kMaxPermissions; ++i)
    full.push_back(ip::make_address_v4(static_cast<ip::address_v4::uint_type>(0x0a000000 + i)));
  ASSERT_EQ(a.permit(full, t0), 0);
  std::vector<ip::address> more{full[0], addr("203.0.113.9")};
  EXPECT_EQ(a.permit(more, t0), 508);
  EXPECT_FALSE(a.permitted(addr("203.0.113.9"), t0));
  EXPECT_EQ(a.bindChannel(0x4000, peer("203.0.113.9", 1), t0), 508) << "a channel needs a permission";
  EXPECT_EQ(a.permit(more, t0 + turn::kPermissionLifetime), 0) << "expired permissions make room";
}

TEST(TurnAllocation, ChannelsBindOnePeerEachAndExpire) {
  Allocation a;
  auto p1 = peer("198.51.100.1", 5000), p2 = peer("198.51.100.1", 5001);
  ASSERT_EQ(a.bindChannel(0x4000, p1, t0), 0);
  EXPECT_TRUE(a.permitted(p1.address(), t0)) << "binding installs the permission";
  EXPECT_EQ(a.channelPeer(0x4000, t0), p1);
  EXPECT_EQ(a.channelOf(p1, t0), 0x4000);
  EXPECT_EQ(a.bindChannel(0x4000, p2, t0), 400) << "the channel is bound to another peer";
  EXPECT_EQ(a.bindChannel(0x4001, p1, t0), 400) << "the peer has another channel";
  EXPECT_EQ(a.bindChannel(0x4000, p1, t0 + 500s), 0) << "rebinding refreshes";
  EXPECT_EQ(a.channelPeer(0x4000, t0 + turn::kChannelLifetime + 1s), p1);
  EXPECT_FALSE(a.channelPeer(0x4000, t0 + 500s + turn::kChannelLifetime));
  EXPECT_FALSE(a.channelOf(p1, t0 + 500s + turn::kChannelLifetime));
  EXPECT_FALSE(a.channelPeer(0x4001, t0));
  // Once expired, the number and the peer are both free for new bindings.
  auto later = t0 + 500s + turn::kChannelLifetime;
  EXPECT_EQ(a.bindChannel(0x4000, p2, later), 0);
  EXPECT_EQ(a.bindChannel(0x4001, p1, later), 0);
  EXPECT_EQ(a.channelPeer(0x4000, later), p2);
  EXPECT_EQ(a.channelOf(p1, later), 0x4001);
}

TEST(TurnAllocation, RequestedLifetimeIsCappedAndDefaulted) {
  struct Case {
    std::optional<uint32_t> asked;
    std::chrono::seconds got;
  };
  const Case cases[] = {{std::nullopt, turn::kDefaultLifetime}, {0, 0s}, {30, 30s}, {99999, turn::kMaxLifetime}};
  for (const Case& c : cases) {
    stun::Builder b(stun::method::Refresh, stun::Class::Request, stun::newTransactionId());
    if (c.asked) b.addUint32(stun::attr::Lifetime, *c.asked);
    Bytes bytes = b.take();
    auto m = stun::parse(bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(turn::requestedLifetime(*m), c.got) << c.asked.value_or(-1);
  }
}

TEST(TurnReservations, HeldSocketsAreTakenOnceOrClosedWhenTheirTimeIsUp) {
  boost::asio::io_context io;
  turn::Reservations held;
  auto open = [&] { return udp::socket(io, udp::endpoint(addr("127.0.0.1"), 0)); };
  udp::socket first = open();
  auto firstPort = first.local_endpoint().port();
  auto owner = peer("192.0.2.1", 40000);
  auto a = held.add(std::move(first), peer("203.0.113.1", 5001), owner, t0);
  auto b = held.add(open(), peer("203.0.113.1", 5003), owner, t0 + 10s);
  EXPECT_TRUE(a.armTimer) << "the first add starts the expiry timer";
  EXPECT_FALSE(b.armTimer) << "one timer serves them all";

  auto taken = held.take(a.token, t0 + 1s, io);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->relayed, peer("203.0.113.1", 5001));
  EXPECT_EQ(taken->socket.local_endpoint().port(), firstPort) << "the very socket that was held";
  EXPECT_FALSE(held.take(a.token, t0 + 1s, io)) << "a token is good once";
  EXPECT_FALSE(held.take(12345, t0, io)) << "unknown token";

  auto early = held.expire(t0 + turn::Reservations::kLifetime);
  EXPECT_TRUE(early.owners.empty());
  EXPECT_EQ(early.next, t0 + 10s + turn::Reservations::kLifetime) << "the timer goes on for the one left";
  EXPECT_FALSE(held.take(b.token, t0 + 10s + turn::Reservations::kLifetime, io)) << "expired";
  auto expired = held.expire(t0 + 10s + turn::Reservations::kLifetime);
  EXPECT_EQ(expired.owners, std::vector{owner}) << "its owner is told";
  EXPECT_FALSE(expired.next) << "the timer's duty ends";
  EXPECT_EQ(held.size(), 0u);
  EXPECT_TRUE(held.add(open(), peer("203.0.113.1", 5005), owner, t0 + 60s).armTimer) << "and the next add starts one";
}

}  // namespace
