// libFuzzer target for the STUN codec: every byte the relay reads from a socket goes
// through these functions, so they are fed anything at all. Beyond the sanitizers'
// findings, a broken property below aborts the run (built by scripts/fuzz-stun.sh).
#include <cstdio>
#include <cstdlib>

#include "turn/proto/attributes.h"
#include "turn/proto/stun.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

bool sameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool within(std::span<const uint8_t> inner, std::span<const uint8_t> outer) {
  return inner.data() >= outer.data() &&
         inner.data() + inner.size() <= outer.data() + outer.size();
}

// A decoded address goes back on the wire in the same form it came in, except that
// an IPv4-mapped IPv6 address is sent as IPv4.
stun::Address normalised(stun::Address a) {
  if (a.ip.is_v6() && a.ip.to_v6().is_v4_mapped())
    a.ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.ip.to_v6());
  return a;
}

// Every decoder on every attribute; whatever decodes encodes back to the same value.
void decodeAll(const stun::Message& m) {
  stun::Builder b(m.method, m.cls, m.id);
  for (const auto& a : m.attributes) {
    require(within(a.value, m.raw), "attribute value outside the message");
    if (auto addr = stun::decodeAddress(a)) b.addAddress(a.type, normalised(*addr));
    if (auto addr = stun::decodeXorAddress(a, m.id)) b.addXorAddress(a.type, normalised(*addr));
    if (auto n = stun::decodeUint32(a)) b.addUint32(a.type, *n);
    if (auto s = stun::decodeString(a)) require(sameBytes(asBytes(*s), a.value), "string bytes");
    if (auto e = stun::decodeErrorCode(a)) {
      require(e->code >= 300 && e->code <= 699, "error code range");
      b.addErrorCode(e->code, e->reason);
    }
    auto unknown = stun::decodeUnknownAttributes(a);
    require(unknown.size() * 2 == a.value.size() || unknown.empty(), "unknown attributes size");
  }
  if (!b.ok()) {
    // Only possible when values decoding two ways doubled a message already near the limit.
    require(m.raw.size() > 0x7FFF, "re-encoded values fit");
    return;
  }
  auto again = stun::parse(b.bytes());
  require(again.has_value(), "re-encoded values parse");
  // Walk the original and the rebuilt attributes in step, in the order added above.
  size_t k = 0;
  for (const auto& a : m.attributes) {
    if (auto addr = stun::decodeAddress(a))
      require(stun::decodeAddress(again->attributes.at(k++)) == normalised(*addr), "address");
    if (auto addr = stun::decodeXorAddress(a, m.id))
      require(stun::decodeXorAddress(again->attributes.at(k++), m.id) == normalised(*addr),
              "xor address");
    if (auto n = stun::decodeUint32(a))
      require(stun::decodeUint32(again->attributes.at(k++)) == n, "uint32");
    if (auto e = stun::decodeErrorCode(a)) {
      auto e2 = stun::decodeErrorCode(again->attributes.at(k++));
      require(e2 && e2->code == e->code && e2->reason == e->reason, "error code");
    }
  }
  require(k == again->attributes.size(), "rebuilt attribute count");
}

// Re-building the attributes as they stand yields a message that parses to the same
// attributes; integrity and fingerprint added by the builder check out.
void roundTrip(const stun::Message& m, std::span<const uint8_t> key) {
  stun::Builder b(m.method, m.cls, m.id);
  for (const auto& a : m.attributes) b.add(a.type, a.value);
  require(b.ok(), "rebuilt message fits");
  auto again = stun::parse(b.bytes());
  require(again.has_value(), "rebuilt message parses");
  require(again->method == m.method && again->cls == m.cls && again->id == m.id, "header");
  require(again->attributes.size() == m.attributes.size(), "attribute count");
  for (size_t i = 0; i < m.attributes.size(); ++i) {
    require(again->attributes[i].type == m.attributes[i].type, "attribute type");
    require(again->attributes[i].offset == m.attributes[i].offset, "attribute offset");
    require(sameBytes(again->attributes[i].value, m.attributes[i].value), "attribute value");
  }

  if (b.bytes().size() + 24 + 8 > stun::kHeaderSize + 0xFFFF) return;
  // Checks go by the first attribute of the kind, so only a message without either
  // is sure to pass once the builder adds its own.
  bool hadIntegrity = m.find(stun::attr::MessageIntegrity) != nullptr;
  bool hadFingerprint = m.find(stun::attr::Fingerprint) != nullptr;
  b.addIntegrity(key).addFingerprint();
  require(b.ok(), "integrity and fingerprint fit");
  auto signed_ = stun::parse(b.bytes());
  require(signed_.has_value(), "signed message parses");
  if (!hadFingerprint) require(stun::checkFingerprint(*signed_), "own fingerprint checks");
  if (!hadIntegrity) require(stun::checkIntegrity(*signed_, key), "own integrity checks");
}

// The typed TURN attribute decoders on every attribute; a value that decodes
// encodes to one that decodes the same.
template <class Decode, class Encode>
void typed(const stun::Attribute& a, Decode decode, Encode encode) {
  auto v = decode(a);
  if (!v) return;
  stun::Builder b(stun::method::Allocate, stun::Class::Request, stun::TransactionId{});
  encode(b, *v);
  auto again = stun::parse(b.bytes());
  require(again && again->attributes.size() == 1, "typed attribute encodes");
  require(decode(again->attributes[0]) == v, "typed attribute round trip");
}

void typedAll(const stun::Message& m) {
  namespace ta = turn::attributes;
  for (const auto& a : m.attributes) {
    typed(a, ta::decodeRequestedTransport, ta::addRequestedTransport);
    typed(a, ta::decodeChannelNumber, ta::addChannelNumber);
    typed(a, ta::decodeReservationToken, ta::addReservationToken);
    typed(a, ta::decodeEvenPort, ta::addEvenPort);
    auto family = ta::decodeRequestedAddressFamily(a);
    if (family && *family != ta::Family::Other)
      typed(a, ta::decodeRequestedAddressFamily, ta::addRequestedAddressFamily);
  }
}

void channelData(std::span<const uint8_t> in) {
  auto cd = stun::parseChannelData(in);
  if (!cd) return;
  require(stun::isChannelNumber(cd->channel), "channel number");
  require(within(cd->data, in), "channel data inside the input");
  for (bool pad : {false, true}) {
    Bytes frame = stun::encodeChannelData(cd->channel, cd->data, pad);
    auto again = stun::parseChannelData(frame);
    require(again && again->channel == cd->channel && sameBytes(again->data, cd->data),
            "ChannelData round trip");
  }
}

// Reads frames off the input as a stream connection's reader would.
void stream(std::span<const uint8_t> in) {
  while (!in.empty()) {
    auto n = stun::streamFrameLength(in);
    if (!n || *n == 0) return;
    require(*n <= in.size(), "frame within the bytes");
    auto frame = in.first(*n);
    if ((frame[0] & 0xC0) == 0x40)
      require(stun::parseChannelData(frame).has_value(), "framed ChannelData parses");
    else
      require(stun::looksLikeStun(frame), "framed STUN has a whole header and the cookie");
    auto less = stun::streamFrameLength(frame.first(*n - 1));
    require(less && *less == 0, "a frame less one byte needs more");
    (void)stun::parse(frame);
    in = in.subspan(*n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto key = stun::longTermKey("user", "example.org", "password");
  std::span<const uint8_t> in(data, size);
  (void)stun::looksLikeStun(in);
  if (auto m = stun::parse(in)) {
    require(stun::looksLikeStun(in), "a parsed message looks like STUN");
    (void)stun::checkIntegrity(*m, key);
    (void)stun::checkFingerprint(*m);
    decodeAll(*m);
    typedAll(*m);
    roundTrip(*m, key);
  }
  channelData(in);
  stream(in);
  return 0;
}
