#include <gtest/gtest.h>

#include "turn/proto/attributes.h"

namespace {

using namespace turn::attributes;

// Builds a message with the attributes `fill` adds and hands its first attribute of
// `type` to `check`.
template <class Fill, class Check>
void roundTrip(uint16_t type, Fill fill, Check check) {
  stun::Builder b(stun::method::Allocate, stun::Class::Request, stun::newTransactionId());
  fill(b);
  Bytes bytes = b.take();
  auto m = stun::parse(bytes);
  ASSERT_TRUE(m) << m.error().message;
  auto a = m->find(type);
  ASSERT_NE(a, nullptr);
  check(*a);
}

stun::Attribute raw(uint16_t type, std::span<const uint8_t> value) { return {type, value, 0}; }

TEST(TurnAttributes, EncodedValuesDecodeToWhatWasEncoded) {
  roundTrip(stun::attr::RequestedTransport, [](auto& b) { addRequestedTransport(b, kProtocolUdp); },
            [](auto& a) { EXPECT_EQ(decodeRequestedTransport(a), kProtocolUdp); });
  for (Family f : {Family::IPv4, Family::IPv6})
    roundTrip(stun::attr::RequestedAddressFamily, [f](auto& b) { addRequestedAddressFamily(b, f); },
              [f](auto& a) { EXPECT_EQ(decodeRequestedAddressFamily(a), f); });
  roundTrip(stun::attr::ChannelNumber, [](auto& b) { addChannelNumber(b, 0x7ffe); },
            [](auto& a) { EXPECT_EQ(decodeChannelNumber(a), 0x7ffe); });
  for (bool reserve : {false, true})
    roundTrip(stun::attr::EvenPort, [reserve](auto& b) { addEvenPort(b, {reserve}); },
              [reserve](auto& a) { EXPECT_EQ(decodeEvenPort(a)->reserveNext, reserve); });
  roundTrip(stun::attr::ReservationToken, [](auto& b) { addReservationToken(b, 0x0123456789abcdefULL); },
            [](auto& a) { EXPECT_EQ(decodeReservationToken(a), 0x0123456789abcdefULL); });
}

TEST(TurnAttributes, WireLayoutIsTheOneOfTheRfc) {
  const uint8_t transport[] = {17, 0, 0, 0};
  const uint8_t channel[] = {0x40, 0x01, 0xff, 0xff};  // the RFFU half is not read
  const uint8_t even[] = {0x80};
  const uint8_t token[] = {0, 0, 0, 0, 0, 0, 1, 2};
  const uint8_t family[] = {0x03, 0, 0, 0};
  EXPECT_EQ(decodeRequestedTransport(raw(stun::attr::RequestedTransport, transport)), 17);
  EXPECT_EQ(decodeChannelNumber(raw(stun::attr::ChannelNumber, channel)), 0x4001);
  EXPECT_TRUE(decodeEvenPort(raw(stun::attr::EvenPort, even))->reserveNext);
  EXPECT_EQ(decodeReservationToken(raw(stun::attr::ReservationToken, token)), 0x0102u);
  EXPECT_EQ(decodeRequestedAddressFamily(raw(stun::attr::RequestedAddressFamily, family)), Family::Other);
}

TEST(TurnAttributes, ValuesOfTheWrongSizeAreMalformed) {
  const uint8_t bytes[9] = {17, 1, 0, 0, 0, 0, 0, 0, 0};
  for (size_t size : {0, 1, 3, 5, 8, 9}) {
    auto value = std::span(bytes, size);
    EXPECT_EQ(decodeRequestedTransport(raw(0, value)).has_value(), size == 4) << size;
    EXPECT_EQ(decodeRequestedAddressFamily(raw(0, value)).has_value(), size == 4) << size;
    EXPECT_EQ(decodeChannelNumber(raw(0, value)).has_value(), size == 4) << size;
    EXPECT_EQ(decodeEvenPort(raw(0, value)).has_value(), size == 1) << size;
    EXPECT_EQ(decodeReservationToken(raw(0, value)).has_value(), size == 8) << size;
  }
}

}  // namespace
