/*
 * Converts fixed-size TURN attribute values to and from typed values. Decoders work on an
 * attribute already cut out by the STUN parser and look at its size before touching any byte;
 * encoders build the bytes locally and hand them to stun::Builder, which adds the header and
 * padding.
 */
#include "turn/proto/attributes.h"

#include <array>

namespace turn::attributes {

std::optional<uint8_t> decodeRequestedTransport(const stun::Attribute& a) {
  if (a.value.size() != 4) return std::nullopt;
  // The three bytes after the protocol are ignored, whatever they hold.
  return a.value[0];
}

void addRequestedTransport(stun::Builder& b, uint8_t protocol) {
  const uint8_t value[4] = {protocol, 0, 0, 0};
  b.add(stun::attr::RequestedTransport, value);
}

std::optional<Family> decodeRequestedAddressFamily(const stun::Attribute& a) {
  if (a.value.size() != 4) return std::nullopt;
  if (a.value[0] == 0x01) return Family::IPv4;
  if (a.value[0] == 0x02) return Family::IPv6;
  return Family::Other;
}

void addRequestedAddressFamily(stun::Builder& b, Family family) {
  const uint8_t value[4] = {static_cast<uint8_t>(family), 0, 0, 0};
  b.add(stun::attr::RequestedAddressFamily, value);
}

std::optional<uint16_t> decodeChannelNumber(const stun::Attribute& a) {
  if (a.value.size() != 4) return std::nullopt;
  // Big-endian: bytes 0x40 0x01 give 0x4001.
  return static_cast<uint16_t>(a.value[0] << 8 | a.value[1]);
}

void addChannelNumber(stun::Builder& b, uint16_t channel) {
  const uint8_t value[4] = {static_cast<uint8_t>(channel >> 8), static_cast<uint8_t>(channel), 0, 0};
  b.add(stun::attr::ChannelNumber, value);
}

std::optional<EvenPort> decodeEvenPort(const stun::Attribute& a) {
  if (a.value.size() != 1) return std::nullopt;
  return EvenPort{(a.value[0] & 0x80) != 0};
}

void addEvenPort(stun::Builder& b, EvenPort value) {
  const uint8_t byte = value.reserveNext ? 0x80 : 0x00;
  // The span points at a local, which works because Builder::add copies the bytes before
  // returning.
  b.add(stun::attr::EvenPort, std::span(&byte, 1));
}

std::optional<uint64_t> decodeReservationToken(const stun::Attribute& a) {
  if (a.value.size() != 8) return std::nullopt;
  uint64_t token = 0;
  for (uint8_t byte : a.value) token = token << 8 | byte;
  return token;
}

void addReservationToken(stun::Builder& b, uint64_t token) {
  std::array<uint8_t, 8> value{};
  // Shifts run from 56 down to 0, so the top byte goes first, matching the decoder.
  for (int i = 0; i < 8; ++i) value[i] = static_cast<uint8_t>(token >> (56 - 8 * i));
  b.add(stun::attr::ReservationToken, value);
}

}  // namespace turn::attributes
