/*
 * Reads and writes STUN messages and ChannelData frames, and finds frame boundaries in a byte
 * stream. parse checks the framing and produces a Message whose attributes are views into the
 * input; the decode and check functions then interpret single attributes. Builder works the other
 * way, starting with a header of length zero and updating that length as attributes are appended.
 * Integrity has to be added after what it protects, and the fingerprint last, because both are
 * computed over the bytes so far.
 */
#include "turn/proto/stun.h"

#include <algorithm>
#include <cstring>
#include <random>

#include <openssl/crypto.h>

#include "common/hostport.h"

namespace stun {
namespace {

constexpr uint32_t kFingerprintXor = 0x5354554e;
constexpr size_t kIntegritySize = 20;
constexpr size_t kMaxBodySize = 0xFFFF;
// Byte limits of RFC 5389 section 15: USERNAME is under 513 bytes; REALM, NONCE,
// SOFTWARE and the ERROR-CODE reason are under 128 characters, at most 763 bytes.
constexpr size_t kMaxUsername = 512;
constexpr size_t kMaxText = 763;

// Rounds up to a multiple of four: 5 gives 8, 8 stays 8.
constexpr size_t padded(size_t n) { return (n + 3) & ~size_t{3}; }

// No bounds check: b must hold at least at + 2 bytes, which callers establish first. The same goes
// for get32 with four bytes.
uint16_t get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// Each byte is widened before the shift, since a byte of 0x80 or more moved up 24 bits would not
// fit a signed int.
uint32_t get32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 |
         uint32_t{b[at + 3]};
}

void put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put32(Bytes& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

void set16(Bytes& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v >> 8);
  out[at + 1] = static_cast<uint8_t>(v);
}

bool hasCookie(std::span<const uint8_t> b) { return get32(b, 4) == kMagicCookie; }

// The 14-bit message type interleaves the class bits C1 and C0 with the 12 method
// bits: M11..M7 C1 M6..M4 C0 M3..M0 (RFC 5389 section 6).
uint16_t encodeType(uint16_t m, Class c) {
  // Method 0x003 with class value 2 encodes as 0x0103: the 3 stays in the low bits and the class
  // bit moves to bit 8. decodeType reverses the same shifts.
  auto cls = static_cast<uint16_t>(c);
  return static_cast<uint16_t>((m & 0x000F) | (m & 0x0070) << 1 | (m & 0x0F80) << 2 |
                               (cls & 1) << 4 | (cls & 2) << 7);
}

void decodeType(uint16_t t, uint16_t& m, Class& c) {
  m = static_cast<uint16_t>((t & 0x000F) | (t >> 1 & 0x0070) | (t >> 2 & 0x0F80));
  c = static_cast<Class>((t >> 4 & 1) | (t >> 7 & 2));
}

// The 16 bytes an XOR-*-ADDRESS is masked with: the cookie, then the transaction ID.
std::array<uint8_t, 16> xorMask(const TransactionId& id) {
  std::array<uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
  std::copy(id.begin(), id.end(), mask.begin() + 4);
  return mask;
}

std::optional<Address> readAddress(std::span<const uint8_t> v,
                                   const std::array<uint8_t, 16>* mask) {
  if (v.size() < 4) return std::nullopt;
  uint8_t family = v[1];
  uint16_t port = get16(v, 2);
  // The port uses the upper half of the cookie, 0x2112: port 3478 (0x0D96) travels as 0x2C84.
  if (mask) port ^= static_cast<uint16_t>(kMagicCookie >> 16);
  // Family and size must agree exactly: 4 bytes of prefix plus 4 for IPv4 or 16 for IPv6. IPv4
  // uses only the cookie part of the mask.
  if (family == 0x01 && v.size() == 8) {
    boost::asio::ip::address_v4::bytes_type ip;
    for (size_t i = 0; i < ip.size(); ++i) ip[i] = v[4 + i] ^ (mask ? (*mask)[i] : 0);
    return Address{boost::asio::ip::address_v4(ip), port};
  }
  if (family == 0x02 && v.size() == 20) {
    boost::asio::ip::address_v6::bytes_type ip;
    for (size_t i = 0; i < ip.size(); ++i) ip[i] = v[4 + i] ^ (mask ? (*mask)[i] : 0);
    return Address{boost::asio::ip::address_v6(ip), port};
  }
  return std::nullopt;
}

// An IPv4-mapped IPv6 address (a dual-stack socket's view of an IPv4 peer) goes on
// the wire as the IPv4 address it stands for: the peer knows itself by that.
Bytes writeAddress(const Address& a, const std::array<uint8_t, 16>* mask) {
  Bytes out;
  auto ip = unmapIPv4(a.ip);
  uint16_t port = a.port;
  if (mask) port ^= static_cast<uint16_t>(kMagicCookie >> 16);
  out.push_back(0);
  out.push_back(ip.is_v4() ? 0x01 : 0x02);
  put16(out, port);
  auto push = [&](const auto& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) out.push_back(bytes[i] ^ (mask ? (*mask)[i] : 0));
  };
  if (ip.is_v4()) push(ip.to_v4().to_bytes());
  else push(ip.to_v6().to_bytes());
  return out;
}

}  // namespace

// With duplicates the first one wins. The pointer goes into the attributes vector and ends with
// it.
const Attribute* Message::find(uint16_t type) const {
  for (const auto& a : attributes)
    if (a.type == type) return &a;
  return nullptr;
}

bool looksLikeStun(std::span<const uint8_t> bytes) {
  return bytes.size() >= kHeaderSize && (bytes[0] & 0xC0) == 0 && hasCookie(bytes);
}

Result<Message> parse(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return fail("STUN message shorter than its header");
  if (bytes[0] & 0xC0) return fail("not a STUN message: first two bits set");
  if (!hasCookie(bytes)) return fail("not a STUN message: no magic cookie");
  size_t length = get16(bytes, 2);
  if (length % 4) return fail("STUN length not a multiple of 4");
  // The length field leaves out the 20-byte header and must account for every byte, so a truncated
  // message and one with extra bytes both fail.
  if (kHeaderSize + length != bytes.size()) return fail("STUN length does not match the bytes");

  Message m;
  decodeType(get16(bytes, 0), m.method, m.cls);
  std::copy_n(bytes.begin() + 8, m.id.size(), m.id.begin());
  // raw and the attribute values point into the caller's buffer, which has to outlive the Message;
  // checkIntegrity and checkFingerprint read raw again.
  m.raw = bytes;
  for (size_t pos = kHeaderSize; pos < bytes.size();) {
    // The body is a multiple of four, so an attribute header always fits here.
    uint16_t type = get16(bytes, pos);
    size_t len = get16(bytes, pos + 2);
    // The padded size is tested, so the step below cannot pass the end. A 5-byte value takes 4 + 8
    // bytes, while the stored view keeps 5.
    if (padded(len) > bytes.size() - pos - 4) return fail("STUN attribute runs past the end");
    m.attributes.push_back({type, bytes.subspan(pos + 4, len), pos});
    pos += 4 + padded(len);
  }
  return m;
}

std::optional<Address> decodeAddress(const Attribute& a) { return readAddress(a.value, nullptr); }

// id must come from the same message; with another one an IPv6 address decodes to a wrong value
// without an error.
std::optional<Address> decodeXorAddress(const Attribute& a, const TransactionId& id) {
  auto mask = xorMask(id);
  return readAddress(a.value, &mask);
}

std::optional<uint32_t> decodeUint32(const Attribute& a) {
  if (a.value.size() != 4) return std::nullopt;
  return get32(a.value, 0);
}

std::optional<std::string> decodeString(const Attribute& a) {
  size_t limit = a.type == attr::Username ? kMaxUsername : kMaxText;
  if (a.value.size() > limit) return std::nullopt;
  return std::string(a.value.begin(), a.value.end());
}

// The hundreds digit sits in the low three bits of the third byte and the rest in the fourth: 4
// and 37 give 437. Results lie between 300 and 699.
std::optional<ErrorCode> decodeErrorCode(const Attribute& a) {
  const auto& v = a.value;
  if (v.size() < 4 || v.size() - 4 > kMaxText) return std::nullopt;
  int cls = v[2] & 0x07;
  int number = v[3];
  if (cls < 3 || cls > 6 || number > 99) return std::nullopt;
  return ErrorCode{cls * 100 + number, std::string(v.begin() + 4, v.end())};
}

std::vector<uint16_t> decodeUnknownAttributes(const Attribute& a) {
  std::vector<uint16_t> out;
  if (a.value.size() % 2) return out;
  for (size_t i = 0; i < a.value.size(); i += 2) out.push_back(get16(a.value, i));
  return out;
}

bool checkIntegrity(const Message& m, std::span<const uint8_t> key) {
  const Attribute* mi = m.find(attr::MessageIntegrity);
  if (!mi || mi->value.size() != kIntegritySize) return false;
  // The HMAC covers what came before the attribute, under a header whose length
  // ends the message right after it: whatever follows was added later.
  Bytes covered(m.raw.begin(), m.raw.begin() + static_cast<ptrdiff_t>(mi->offset));
  // With the attribute at offset 100 the length becomes 100 - 20 + 4 + 20 = 104. The change is
  // made in a copy, so the received bytes stay as they were.
  set16(covered, 2, static_cast<uint16_t>(mi->offset - kHeaderSize + 4 + kIntegritySize));
  auto mac = hmacSha1(key, covered);
  return CRYPTO_memcmp(mac.data(), mi->value.data(), mac.size()) == 0;
}

// A missing fingerprint passes, as the attribute is optional; one that is present has to be the
// last 8 bytes and match.
bool checkFingerprint(const Message& m) {
  const Attribute* fp = m.find(attr::Fingerprint);
  if (!fp) return true;
  if (fp->value.size() != 4 || fp->offset + 8 != m.raw.size()) return false;
  // Being last, its header length is already the one the CRC was taken under.
  return (crc32(m.raw.first(fp->offset)) ^ kFingerprintXor) == get32(fp->value, 0);
}

std::array<uint8_t, 16> longTermKey(std::string_view username, std::string_view realm,
                                    std::string_view password) {
  std::string s;
  s.reserve(username.size() + realm.size() + password.size() + 2);
  s.append(username).append(":").append(realm).append(":").append(password);
  return md5(s);
}

Builder::Builder(uint16_t method, Class cls, const TransactionId& id) : id_(id) {
  buf_.reserve(128);
  put16(buf_, encodeType(method, cls));
  put16(buf_, 0);
  put32(buf_, kMagicCookie);
  buf_.insert(buf_.end(), id.begin(), id.end());
}

void Builder::setLength(size_t bodyLength) { set16(buf_, 2, static_cast<uint16_t>(bodyLength)); }

// A value that does not fit clears ok_ and leaves the buffer as it was; a later add that fits does
// not set ok_ back. Testing the plain size first keeps padded() from wrapping.
Builder& Builder::add(uint16_t type, std::span<const uint8_t> value) {
  size_t body = buf_.size() - kHeaderSize;
  if (value.size() > kMaxBodySize || 4 + padded(value.size()) > kMaxBodySize - body) {
    ok_ = false;
    return *this;
  }
  put16(buf_, type);
  // The attribute's length field holds the unpadded size, while the header's counts the padding: 5
  // bytes write 5 here and add 12 to the body.
  put16(buf_, static_cast<uint16_t>(value.size()));
  buf_.insert(buf_.end(), value.begin(), value.end());
  buf_.resize(kHeaderSize + body + 4 + padded(value.size()), 0);
  setLength(buf_.size() - kHeaderSize);
  return *this;
}

Builder& Builder::addString(uint16_t type, std::string_view value) {
  return add(type, asBytes(value));
}

Builder& Builder::addUint32(uint16_t type, uint32_t value) {
  Bytes v;
  put32(v, value);
  return add(type, v);
}

Builder& Builder::addAddress(uint16_t type, const Address& a) {
  return add(type, writeAddress(a, nullptr));
}

Builder& Builder::addXorAddress(uint16_t type, const Address& a) {
  auto mask = xorMask(id_);
  return add(type, writeAddress(a, &mask));
}

// 437 becomes the bytes 0, 0, 4, 37, followed by the reason.
Builder& Builder::addErrorCode(int code, std::string_view reason) {
  Bytes v{0, 0, static_cast<uint8_t>(code / 100 & 0x07), static_cast<uint8_t>(code % 100)};
  v.insert(v.end(), reason.begin(), reason.end());
  return add(attr::ErrorCode, v);
}

Builder& Builder::addUnknownAttributes(std::span<const uint16_t> types) {
  Bytes v;
  for (uint16_t t : types) put16(v, t);
  return add(attr::UnknownAttributes, v);
}

Builder& Builder::addIntegrity(std::span<const uint8_t> key) {
  size_t body = buf_.size() - kHeaderSize;
  if (4 + kIntegritySize > kMaxBodySize - body) {
    ok_ = false;
    return *this;
  }
  // The header must already count the 24 bytes to come when the HMAC is taken, because
  // checkIntegrity rebuilds that same length. add then sets it to the same value again.
  setLength(body + 4 + kIntegritySize);
  auto mac = hmacSha1(key, buf_);
  return add(attr::MessageIntegrity, mac);
}

Builder& Builder::addFingerprint() {
  size_t body = buf_.size() - kHeaderSize;
  if (8 > kMaxBodySize - body) {
    ok_ = false;
    return *this;
  }
  // The CRC is taken with its own 8 bytes already counted. An attribute added afterwards would
  // make checkFingerprint fail, since it wants this one at the end.
  setLength(body + 8);
  Bytes v;
  put32(v, crc32(buf_) ^ kFingerprintXor);
  return add(attr::Fingerprint, v);
}

TransactionId newTransactionId() {
  TransactionId id{};
  if (auto r = randomBytes(id.size())) {
    std::copy(r->begin(), r->end(), id.begin());
    return id;
  }
  // Transaction IDs are not secrets, but a guessable one lets an off-path sender
  // forge responses; the system's random device is still unpredictable enough.
  std::random_device rd;
  for (size_t i = 0; i < id.size(); i += 4) {
    uint32_t r = rd();
    for (size_t j = 0; j < 4 && i + j < id.size(); ++j) id[i + j] = static_cast<uint8_t>(r >> 8 * j);
  }
  return id;
}

// Top bits 01 mean a first byte of 0x40 to 0x7F, so no packet passes both this and looksLikeStun.
bool looksLikeChannelData(std::span<const uint8_t> bytes) {
  return bytes.size() >= 4 && (bytes[0] & 0xC0) == 0x40;
}

// With a length of 5, inputs of 9 to 12 bytes pass and 13 fail. The payload is a view into bytes,
// without the padding.
Result<ChannelData> parseChannelData(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return fail("ChannelData shorter than its header");
  uint16_t channel = get16(bytes, 0);
  if (!isChannelNumber(channel)) return fail("ChannelData channel number out of range");
  size_t length = get16(bytes, 2);
  if (bytes.size() - 4 < length) return fail("ChannelData length runs past the end");
  // Over UDP the padding may be there or not (RFC 5766 section 11.5); past it, no bytes.
  if (bytes.size() > padded(4 + length)) return fail("ChannelData has trailing bytes");
  return ChannelData{channel, bytes.subspan(4, length)};
}

// The length field counts data only. Pass pad for a stream, where streamFrameLength expects the
// padding: 5 bytes of data make 12 instead of 9. Data over 65535 bytes gives an empty result.
Bytes encodeChannelData(uint16_t channel, std::span<const uint8_t> data, bool pad) {
  if (data.size() > kMaxBodySize) return {};
  Bytes out;
  out.reserve(padded(4 + data.size()));
  put16(out, channel);
  put16(out, static_cast<uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  if (pad) out.resize(padded(out.size()), 0);
  return out;
}

// Gives the size of the first complete frame, padding included, 0 when more bytes are needed, or
// an error when the bytes cannot start a frame.
Result<size_t> streamFrameLength(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return 0;
  switch (bytes[0] & 0xC0) {
    case 0x00: {
      // Refuse a wrong cookie as soon as its first bytes are in, not 20 bytes later.
      static constexpr uint8_t cookie[] = {0x21, 0x12, 0xA4, 0x42};
      for (size_t i = 4; i < std::min<size_t>(bytes.size(), 8); ++i)
        if (bytes[i] != cookie[i - 4]) return fail("stream frame: STUN header without magic cookie");
      if (bytes.size() < 4) return 0;
      size_t length = get16(bytes, 2);
      if (length % 4) return fail("stream frame: STUN length not a multiple of 4");
      size_t frame = kHeaderSize + length;
      return bytes.size() >= frame ? frame : 0;
    }
    case 0x40: {
      if (bytes.size() < 4) return 0;
      size_t frame = padded(4 + get16(bytes, 2));
      return bytes.size() >= frame ? frame : 0;
    }
    default:
      return fail("stream frame is neither STUN nor ChannelData");
  }
}

}  // namespace stun
