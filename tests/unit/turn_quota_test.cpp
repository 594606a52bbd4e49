/*
 * Checks how the host is cut out of an address text, and the per-address count that limits
 * allocations. In Quota, allow() answers whether one more fits and add() does the counting, so a
 * caller asks, then adds, and removes when done.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "turn/engine/quota.h"

using namespace turn;

TEST(TurnAddrIP, HostPartOfAnAddressText) {
  const std::pair<const char*, const char*> cases[] = {
      {"203.0.113.7:5000", "203.0.113.7"},
      {"[2001:db8::1]:5000", "2001:db8::1"},
      {"[fe80::1%eth0]:5000", "fe80::1%eth0"},
      {"203.0.113.7", "203.0.113.7"},  // no port: the whole text
      {"2001:db8::1", "2001:db8::1"},
      {"", ""},
  };
  // Without brackets, a text with several colons has no port to cut off, so 2001:db8::1 comes back
  // whole.
  for (const auto& [in, want] : cases) EXPECT_EQ(turnAddrIP(in), want) << in;
}

boost::asio::ip::address addr(const char* text) { return boost::asio::ip::make_address(text); }

TEST(Quota, CountsPerAddress) {
  Quota q(2);
  EXPECT_TRUE(q.allow(addr("198.51.100.1")));
  q.add(addr("198.51.100.1"));
  EXPECT_TRUE(q.allow(addr("198.51.100.1")));
  q.add(addr("::ffff:198.51.100.1"));
  EXPECT_FALSE(q.allow(addr("198.51.100.1"))) << "an IPv4-mapped address counts as its IPv4 address";
  EXPECT_FALSE(q.allow(addr("::ffff:198.51.100.1")));
  EXPECT_TRUE(q.allow(addr("198.51.100.2"))) << "another address has its own count";
  EXPECT_EQ(q.count("198.51.100.1"), 2);

  q.remove(addr("198.51.100.1"));
  EXPECT_TRUE(q.allow(addr("198.51.100.1")));
  EXPECT_EQ(q.count("198.51.100.1"), 1);

  // More removals than additions never leave credit behind.
  q.remove(addr("198.51.100.1"));
  // The count is already 0 here and must stay there. At -1, the two additions below would reach 1
  // and allow() would still say yes.
  q.remove(addr("198.51.100.1"));
  q.remove(addr("203.0.113.9"));
  EXPECT_EQ(q.count("198.51.100.1"), 0);
  q.add(addr("198.51.100.1"));
  q.add(addr("198.51.100.1"));
  EXPECT_FALSE(q.allow(addr("198.51.100.1")));

  q.add(addr("2001:db8::1"));
  q.add(addr("2001:db8::1"));
  EXPECT_FALSE(q.allow(addr("2001:db8::1")));
  EXPECT_EQ(q.count("2001:db8::1"), 2);
}

TEST(Quota, ZeroOrLessCountsNothing) {
  for (int limit : {0, -1}) {
    Quota q(limit);
    // With no limit in force nothing is recorded, so the removal below finds no entry and must
    // cope with that.
    for (int i = 0; i < 5; ++i) q.add(addr("198.51.100.1"));
    EXPECT_TRUE(q.allow(addr("198.51.100.1"))) << limit;
    EXPECT_EQ(q.count("198.51.100.1"), 0) << limit;
    q.remove(addr("198.51.100.1"));
  }
}

TEST(Quota, ConcurrentCallersKeepTheCountExact) {
  Quota q(1'000'000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&q, t] {
      auto ip = addr(t % 2 ? "10.0.0.1" : "10.0.0.0");
      for (int i = 0; i < 2000; ++i) {
        q.allow(ip);
        q.add(ip);
        // Every second addition is taken back: 2000 additions less 1000 removals leave 1000 per
        // thread, 4000 per address.
        if (i % 2) q.remove(ip);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(q.count("10.0.0.0"), 4 * 1000);
  EXPECT_EQ(q.count("10.0.0.1"), 4 * 1000);
}
