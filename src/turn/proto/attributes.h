#pragma once
// Typed values of the TURN attributes that carry fixed-size fields (RFC 5766
// section 14, RFC 6156 section 4.1.1). Each decoder checks the value's size and
// returns nullopt when it is malformed; each encoder appends the attribute.
#include <cstdint>
#include <optional>

#include "turn/proto/stun.h"

namespace turn::attributes {

// Protocol numbers of REQUESTED-TRANSPORT (section 14.7).
constexpr uint8_t kProtocolUdp = 17;
constexpr uint8_t kProtocolTcp = 6;

// REQUESTED-TRANSPORT: the IANA protocol number in the first of four bytes.
std::optional<uint8_t> decodeRequestedTransport(const stun::Attribute& a);
void addRequestedTransport(stun::Builder& b, uint8_t protocol);

// REQUESTED-ADDRESS-FAMILY: 0x01 IPv4, 0x02 IPv6; other values decode as Other,
// which is answered with 440 rather than 400.
enum class Family : uint8_t { IPv4 = 0x01, IPv6 = 0x02, Other = 0xff };
std::optional<Family> decodeRequestedAddressFamily(const stun::Attribute& a);
void addRequestedAddressFamily(stun::Builder& b, Family family);

// CHANNEL-NUMBER: the number in the first two of four bytes, not range-checked.
std::optional<uint16_t> decodeChannelNumber(const stun::Attribute& a);
void addChannelNumber(stun::Builder& b, uint16_t channel);

// EVEN-PORT: one byte whose top bit (R) asks to reserve the next port too.
struct EvenPort {
  bool reserveNext = false;
  bool operator==(const EvenPort&) const = default;
};
std::optional<EvenPort> decodeEvenPort(const stun::Attribute& a);
void addEvenPort(stun::Builder& b, EvenPort value);

// RESERVATION-TOKEN: eight opaque bytes, read here as a big-endian number.
std::optional<uint64_t> decodeReservationToken(const stun::Attribute& a);
void addReservationToken(stun::Builder& b, uint64_t token);

}  // namespace turn::attributes
