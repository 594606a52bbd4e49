/*
 * Checks that an address is split into host and port with the exact error texts for malformed
 * input, and that joining puts brackets around a host containing colons.
 */
#include <gtest/gtest.h>

#include "common/hostport.h"

TEST(SplitHostPort, SplitsLikeNetworkAddressesAreWritten) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  // Brackets are removed from the host, a zone such as "%eth0" stays, and either side of the colon
  // may be empty.
  const Case ok[] = {
      {"stun.example.org:3478", "stun.example.org", "3478"},
      {"127.0.0.1:0", "127.0.0.1", "0"},
      {"[::1]:3478", "::1", "3478"},
      {"[fe80::1%eth0]:5349", "fe80::1%eth0", "5349"},
      {":3478", "", "3478"},
      {"host:", "host", ""},
  };
  for (const Case& c : ok) {
    auto r = splitHostPort(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message;
    EXPECT_EQ(r->first, c.host) << c.in;
    EXPECT_EQ(r->second, c.port) << c.in;
  }
  // Without brackets a second colon is ambiguous and refused. After "]" a colon must follow
  // directly, so "[::1]3478" counts as having no port.
  const std::pair<const char*, const char*> bad[] = {
      {"203.0.113.7", "address 203.0.113.7: missing port in address"},
      {"::1", "address ::1: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]3478", "address [::1]3478: missing port in address"},
      {"[::1]:1:2", "address [::1]:1:2: too many colons in address"},
      {"[::1:3478", "address [::1:3478: missing ']' in address"},
      {"a[b:1", "address a[b:1: unexpected '[' in address"},
      {"a]b:1", "address a]b:1: unexpected ']' in address"},
  };
  for (const auto& [in, message] : bad) {
    auto r = splitHostPort(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().message, message);
  }
}

TEST(JoinHostPort, BracketsOnlyHostsWithColons) {
  EXPECT_EQ(joinHostPort("0.0.0.0", 3478), "0.0.0.0:3478");
  EXPECT_EQ(joinHostPort("::", 3478), "[::]:3478");
  // The port may be passed as text as well as a number.
  EXPECT_EQ(joinHostPort("2001:db8::5", "5349"), "[2001:db8::5]:5349");
  EXPECT_EQ(joinHostPort("relay.example.org", 443), "relay.example.org:443");
}
