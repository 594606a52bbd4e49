#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "turn/quota.h"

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
  for (const auto& [in, want] : cases) EXPECT_EQ(turnAddrIP(in), want) << in;
}

TEST(TurnQuota, CountsPerAddressAcrossPorts) {
  TurnQuota q(2);
  EXPECT_TRUE(q.allow("198.51.100.1:4000"));
  q.add("198.51.100.1:4000");
  EXPECT_TRUE(q.allow("198.51.100.1:4001"));
  q.add("198.51.100.1:4001");
  EXPECT_FALSE(q.allow("198.51.100.1:4002")) << "two live allocations from any ports";
  EXPECT_FALSE(q.allow("198.51.100.1:4000"));
  EXPECT_TRUE(q.allow("198.51.100.2:4000")) << "another address has its own count";
  EXPECT_EQ(q.count("198.51.100.1"), 2);

  q.remove("198.51.100.1:4000");
  EXPECT_TRUE(q.allow("198.51.100.1:4009"));
  EXPECT_EQ(q.count("198.51.100.1"), 1);

  // More removals than additions never leave credit behind.
  q.remove("198.51.100.1:4001");
  q.remove("198.51.100.1:4001");
  q.remove("203.0.113.9:1");
  EXPECT_EQ(q.count("198.51.100.1"), 0);
  q.add("198.51.100.1:1");
  q.add("198.51.100.1:2");
  EXPECT_FALSE(q.allow("198.51.100.1:3"));

  q.add("[2001:db8::1]:1");
  q.add("[2001:db8::1]:2");
  EXPECT_FALSE(q.allow("[2001:db8::1]:3"));
  EXPECT_EQ(q.count("2001:db8::1"), 2);
}

TEST(TurnQuota, ZeroOrLessCountsNothing) {
  for (int limit : {0, -1}) {
    TurnQuota q(limit);
    for (int i = 0; i < 5; ++i) q.add("198.51.100.1:" + std::to_string(4000 + i));
    EXPECT_TRUE(q.allow("198.51.100.1:5000")) << limit;
    EXPECT_EQ(q.count("198.51.100.1"), 0) << limit;
    q.remove("198.51.100.1:4000");
  }
}

TEST(TurnQuota, ConcurrentCallersKeepTheCountExact) {
  TurnQuota q(1'000'000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&q, t] {
      std::string ip = "10.0.0." + std::to_string(t % 2);
      for (int i = 0; i < 2000; ++i) {
        std::string addr = ip + ":" + std::to_string(i);
        q.allow(addr);
        q.add(addr);
        if (i % 2) q.remove(addr);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(q.count("10.0.0.0"), 4 * 1000);
  EXPECT_EQ(q.count("10.0.0.1"), 4 * 1000);
}
