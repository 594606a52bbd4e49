/*
 * Checks that a nonce is bound to a client address, an issue time and a key. One nonce is made,
 * then offered again with a changed text, address or time; the time is passed in, so nothing
 * waits.
 */
#include <gtest/gtest.h>

#include "turn/engine/nonce.h"

namespace {

using namespace std::chrono_literals;
using turn::Nonces;
namespace ip = boost::asio::ip;

TEST(TurnNonces, ValidOnlyForTheirAddressWithinTheirLifetime) {
  Nonces nonces(Bytes(20, 7));
  auto client = ip::make_address("198.51.100.4");
  // Nonces carry whole seconds.
  auto issued = std::chrono::floor<std::chrono::seconds>(Nonces::Clock::now());
  std::string nonce = nonces.make(client, issued);
  // 16 hex digits of time stamp, then 16 of MAC.
  ASSERT_EQ(nonce.size(), 32u);

  struct Case {
    const char* what;
    std::string nonce;
    const char* address;
    Nonces::Clock::duration later;
    bool valid;
  };
  // Swapping the last digit between 0 and 1 guarantees a change whatever it was; index 31 lies in
  // the MAC, index 15 below is the last digit of the stamp.
  std::string tampered = nonce;
  tampered[31] = tampered[31] == '0' ? '1' : '0';
  std::string backdated = nonce;
  backdated[15] = backdated[15] == '0' ? '1' : '0';
  const Case cases[] = {
      {"as issued", nonce, "198.51.100.4", 0s, true},
      {"the same address IPv4-mapped", nonce, "::ffff:198.51.100.4", 0s, true},
      {"at the end of its lifetime", nonce, "198.51.100.4", Nonces::kLifetime, true},
      {"after its lifetime", nonce, "198.51.100.4", Nonces::kLifetime + 1s, false},
      {"before it was issued", nonce, "198.51.100.4", -1s, false},
      {"another address", nonce, "198.51.100.5", 0s, false},
      {"a changed MAC", tampered, "198.51.100.4", 0s, false},
      {"a changed time", backdated, "198.51.100.4", 0s, false},
      {"too short", nonce.substr(0, 31), "198.51.100.4", 0s, false},
      {"not hex", "zzzzzzzzzzzzzzzz" + nonce.substr(16), "198.51.100.4", 0s, false},
      // Stamps the clock cannot hold (in nanoseconds) are refused before any conversion.
      {"a stamp beyond the clock", "0004000000000624" + nonce.substr(16), "198.51.100.4", 0s, false},
      {"the largest stamp", "ffffffffffffffff" + nonce.substr(16), "198.51.100.4", 0s, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(nonces.valid(c.nonce, ip::make_address(c.address), issued + c.later), c.valid) << c.what;
}

TEST(TurnNonces, AnotherKeyRejectsThem) {
  auto client = ip::make_address("2001:db8::1");
  // Made and checked by separate objects: an equal key is enough, so validity rests on no state
  // kept from issuing.
  std::string nonce = Nonces(Bytes(20, 1)).make(client);
  EXPECT_TRUE(Nonces(Bytes(20, 1)).valid(nonce, client));
  EXPECT_FALSE(Nonces(Bytes(20, 2)).valid(nonce, client));
}

}  // namespace
