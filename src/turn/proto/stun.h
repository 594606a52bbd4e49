#pragma once
// The STUN message codec (RFC 5389) with the TURN attributes (RFC 5766) and the
// ChannelData framing. Pure functions over bytes: no sockets, no clocks. Every byte
// comes from the network, so parsing checks every length before it reads.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/crypto.h"
#include "common/result.h"

namespace stun {

constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr size_t kHeaderSize = 20;
// Anything longer than this is no STUN message we will ever accept (UDP datagrams
// are read into buffers of this size; stream frames above it close the connection).
constexpr size_t kMaxMessageSize = 65535 + 4;

enum class Class : uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

namespace method {
constexpr uint16_t Binding = 0x001;
constexpr uint16_t Allocate = 0x003;
constexpr uint16_t Refresh = 0x004;
constexpr uint16_t Send = 0x006;
constexpr uint16_t Data = 0x007;
constexpr uint16_t CreatePermission = 0x008;
constexpr uint16_t ChannelBind = 0x009;
}  // namespace method

namespace attr {
constexpr uint16_t MappedAddress = 0x0001;
constexpr uint16_t Username = 0x0006;
constexpr uint16_t MessageIntegrity = 0x0008;
constexpr uint16_t ErrorCode = 0x0009;
constexpr uint16_t UnknownAttributes = 0x000A;
constexpr uint16_t ChannelNumber = 0x000C;
constexpr uint16_t Lifetime = 0x000D;
constexpr uint16_t XorPeerAddress = 0x0012;
constexpr uint16_t Data = 0x0013;
constexpr uint16_t Realm = 0x0014;
constexpr uint16_t Nonce = 0x0015;
constexpr uint16_t XorRelayedAddress = 0x0016;
constexpr uint16_t RequestedAddressFamily = 0x0017;
constexpr uint16_t EvenPort = 0x0018;
constexpr uint16_t RequestedTransport = 0x0019;
constexpr uint16_t DontFragment = 0x001A;
constexpr uint16_t XorMappedAddress = 0x0020;
constexpr uint16_t ReservationToken = 0x0022;
constexpr uint16_t Software = 0x8022;
constexpr uint16_t Fingerprint = 0x8028;

// Attributes below 0x8000 must be understood (RFC 5389 section 15).
constexpr bool comprehensionRequired(uint16_t type) { return type < 0x8000; }
}  // namespace attr

using TransactionId = std::array<uint8_t, 12>;

struct Address {
  boost::asio::ip::address ip;
  uint16_t port = 0;
  bool operator==(const Address&) const = default;
};

// One attribute as it stands in the message: its type, its value (without padding)
// and the offset of its header within the message bytes.
struct Attribute {
  uint16_t type = 0;
  std::span<const uint8_t> value;
  size_t offset = 0;
};

// A parsed message. It points into the buffer it was parsed from, which must outlive it.
struct Message {
  uint16_t method = 0;
  Class cls = Class::Request;
  TransactionId id{};
  std::span<const uint8_t> raw;       // the whole message, header included
  std::vector<Attribute> attributes;  // in message order, duplicates kept

  // The first attribute of that type, or null.
  const Attribute* find(uint16_t type) const;
};

// A whole STUN message: header checks (first two bits zero, magic cookie, length a
// multiple of four and equal to the bytes that follow), then every attribute within
// bounds with its padding. Trailing bytes after the declared length are an error.
Result<Message> parse(std::span<const uint8_t> bytes);

// Quick test for demultiplexing: could these bytes start a STUN message?
bool looksLikeStun(std::span<const uint8_t> bytes);

// Attribute value decoders; nullopt when the value is malformed.
std::optional<Address> decodeAddress(const Attribute& a);  // MAPPED-ADDRESS form
std::optional<Address> decodeXorAddress(const Attribute& a, const TransactionId& id);
std::optional<uint32_t> decodeUint32(const Attribute& a);  // LIFETIME
std::optional<std::string> decodeString(const Attribute& a);  // USERNAME, REALM, NONCE, SOFTWARE
struct ErrorCode {
  int code = 0;
  std::string reason;
};
std::optional<ErrorCode> decodeErrorCode(const Attribute& a);
std::vector<uint16_t> decodeUnknownAttributes(const Attribute& a);

// MESSAGE-INTEGRITY (RFC 5389 section 15.4): the HMAC-SHA1, keyed with `key`, over
// the message up to the attribute with the header length adjusted to end just after
// it. False when the attribute is missing or malformed.
bool checkIntegrity(const Message& m, std::span<const uint8_t> key);
// FINGERPRINT (section 15.5): true when absent, or present as the last attribute with
// the right CRC. Callers that want it required check presence themselves.
bool checkFingerprint(const Message& m);

// The long-term credential key: MD5(username ":" realm ":" password).
std::array<uint8_t, 16> longTermKey(std::string_view username, std::string_view realm,
                                    std::string_view password);

// Builds one message. Attributes are appended in call order; integrity and
// fingerprint must come last, in that order. An attribute that would not fit the
// 16-bit length fields is left out and clears ok(): check it before sending a
// message whose attribute sizes come from outside (a DATA attribute, say).
class Builder {
public:
  Builder(uint16_t method, Class cls, const TransactionId& id);

  Builder& add(uint16_t type, std::span<const uint8_t> value);
  Builder& addString(uint16_t type, std::string_view value);
  Builder& addUint32(uint16_t type, uint32_t value);
  Builder& addAddress(uint16_t type, const Address& a);     // MAPPED-ADDRESS form
  Builder& addXorAddress(uint16_t type, const Address& a);  // XOR-*-ADDRESS form
  Builder& addErrorCode(int code, std::string_view reason);
  Builder& addUnknownAttributes(std::span<const uint16_t> types);
  Builder& addIntegrity(std::span<const uint8_t> key);
  Builder& addFingerprint();

  const Bytes& bytes() const { return buf_; }
  Bytes take() { return std::move(buf_); }
  // False once an attribute was left out for being too long.
  bool ok() const { return ok_; }

private:
  void setLength(size_t bodyLength);
  TransactionId id_;
  Bytes buf_;
  bool ok_ = true;
};

// A fresh random transaction ID.
TransactionId newTransactionId();

// ChannelData (RFC 5766 section 11.4): a channel number 0x4000..0x7FFF, a length and
// the data. On streams the frame is padded to a multiple of four (section 11.5).
struct ChannelData {
  uint16_t channel = 0;
  std::span<const uint8_t> data;
};
constexpr uint16_t kMinChannel = 0x4000;
constexpr uint16_t kMaxChannel = 0x7FFF;
constexpr bool isChannelNumber(uint16_t n) { return n >= kMinChannel && n <= kMaxChannel; }
bool looksLikeChannelData(std::span<const uint8_t> bytes);
// Accepts the frame padded or not; the length field must fit in the bytes given.
Result<ChannelData> parseChannelData(std::span<const uint8_t> bytes);
// Empty when the data is longer than the 16-bit length field can say.
Bytes encodeChannelData(uint16_t channel, std::span<const uint8_t> data, bool pad);

// Stream framing: the length of the first whole frame (STUN message or padded
// ChannelData) in `bytes`; 0 when more bytes are needed; an error when the bytes can
// start neither (the connection is then closed).
Result<size_t> streamFrameLength(std::span<const uint8_t> bytes);

}  // namespace stun
