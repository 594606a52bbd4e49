/*
 * Pins the wire format of STUN and ChannelData from both sides: sample messages are decoded and
 * compared with known values, and messages made by stun::Builder are parsed back. The samples come
 * from a JSON file that vectors() loads once for the tests to share. Other tests feed damaged
 * bytes to the parser and the attribute decoders, and the last two cut frames out of a byte
 * stream. Parsing is separate from verification: parse() accepts a message whose integrity or
 * fingerprint is wrong, and checkIntegrity and checkFingerprint judge it afterwards.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "turn/proto/stun.h"

namespace {

using boost::asio::ip::make_address;
using nlohmann::json;

// Reads two digits per byte, so "b7e7" gives 0xb7, 0xe7. The bound i + 1 < size leaves out a
// single digit at the end. The text has to be plain hex without separators.
Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The file is read on the first call and kept until the program ends, so references into it stay
// valid. With a missing or broken file json::parse throws, the static stays uninitialised, and the
// next caller tries again.
const json& vectors() {
  static const json v = [] {
    std::ifstream in(std::string(KELVRA_TEST_DATA_DIR) + "/stun-test-vectors.json");
    return json::parse(in);
  }();
  return v;
}

// The name must exist in the file, since operator[] on a const json cannot insert a missing key.
Bytes vectorBytes(const char* name) { return fromHex(vectors()[name]["hex"].get<std::string>()); }

// Returns a reference to one lasting string. Views made by asBytes() therefore stay valid, and
// begin() and end() taken from two separate calls belong to the same string.
const std::string& shortTermPassword() {
  static const std::string p = vectors()["short_term_password"].get<std::string>();
  return p;
}

// A missing attribute and one that does not decode both give nullopt, so a comparison with an
// expected text fails in either case.
std::optional<std::string> stringAttr(const stun::Message& m, uint16_t type) {
  const stun::Attribute* a = m.find(type);
  return a ? stun::decodeString(*a) : std::nullopt;
}

stun::Address endpoint(const char* ip, uint16_t port) { return {make_address(ip), port}; }

// The transaction id of sample_request, also used wherever a test wants the same bytes on each
// run.
stun::TransactionId someId() {
  return {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
}

}  // namespace

TEST(StunVectors, SampleRequest) {
  Bytes raw = vectorBytes("sample_request");
  auto m = stun::parse(raw);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->method, stun::method::Binding);
  EXPECT_EQ(m->cls, stun::Class::Request);
  EXPECT_EQ(m->id, someId());
  // SOFTWARE, PRIORITY, ICE-CONTROLLED, USERNAME, MESSAGE-INTEGRITY, FINGERPRINT.
  ASSERT_EQ(m->attributes.size(), 6u);
  EXPECT_EQ(stringAttr(*m, stun::attr::Software), "STUN test client");
  EXPECT_EQ(stringAttr(*m, stun::attr::Username), "evtj:h6vY");  // padded with spaces
  EXPECT_TRUE(stun::checkIntegrity(*m, asBytes(shortTermPassword())));
  EXPECT_FALSE(stun::checkIntegrity(*m, asBytes("VOkJxbRl1RmTxUk/WvJxBT")));
  EXPECT_TRUE(stun::checkFingerprint(*m));
  // The two checks have to exclude each other, because STUN messages and ChannelData can share one
  // connection and are told apart by their leading bits.
  EXPECT_TRUE(stun::looksLikeStun(raw));
  EXPECT_FALSE(stun::looksLikeChannelData(raw));
}

TEST(StunVectors, ResponsesCarryXorMappedAddress) {
  const std::pair<const char*, stun::Address> cases[] = {
      {"sample_ipv4_response", endpoint("192.0.2.1", 32853)},
      {"sample_ipv6_response", endpoint("2001:db8:1234:5678:11:2233:4455:6677", 32853)},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    Bytes raw = vectorBytes(name);
    auto m = stun::parse(raw);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->cls, stun::Class::Success);
    EXPECT_EQ(m->method, stun::method::Binding);
    EXPECT_EQ(stringAttr(*m, stun::attr::Software), "test vector");
    const stun::Attribute* xa = m->find(stun::attr::XorMappedAddress);
    ASSERT_NE(xa, nullptr);
    // Decoding needs the transaction id because the mask for an IPv6 address is the magic cookie
    // followed by that id; for IPv4 the cookie is enough.
    EXPECT_EQ(stun::decodeXorAddress(*xa, m->id), want);
    EXPECT_TRUE(stun::checkIntegrity(*m, asBytes(shortTermPassword())));
    EXPECT_TRUE(stun::checkFingerprint(*m));

    // The encoder yields the very bytes of the vector's attribute.
    stun::Builder b(stun::method::Binding, stun::Class::Success, m->id);
    // The builder was given the vector's own id. With another one the IPv6 value would be masked
    // differently and the bytes could not match.
    b.addXorAddress(stun::attr::XorMappedAddress, want);
    auto built = stun::parse(b.bytes());
    ASSERT_TRUE(built);
    const auto& v = built->attributes.at(0).value;
    EXPECT_TRUE(std::equal(v.begin(), v.end(), xa->value.begin(), xa->value.end()));
  }
}

TEST(StunVectors, LongTermCredentials) {
  const json& vec = vectors()["sample_long_term_request"];
  Bytes raw = vectorBytes("sample_long_term_request");
  auto m = stun::parse(raw);
  ASSERT_TRUE(m) << m.error().message;
  // The file stores the name as the hex of its UTF-8 bytes, and it is used as those bytes without
  // further conversion.
  Bytes user = fromHex(vec["username_utf8_hex"].get<std::string>());
  std::string username(user.begin(), user.end());
  EXPECT_EQ(stringAttr(*m, stun::attr::Username), username);
  EXPECT_EQ(stringAttr(*m, stun::attr::Realm), vec["realm"].get<std::string>());
  EXPECT_EQ(stringAttr(*m, stun::attr::Nonce), vec["nonce"].get<std::string>());

  // The long-term key is the MD5 of username, realm and password joined by colons. The realm and
  // password are written out here, so they have to agree with the data file.
  auto key = stun::longTermKey(username, "example.org", "TheMatrIX");
  Bytes want = fromHex(vec["long_term_key_md5_hex"].get<std::string>());
  EXPECT_TRUE(std::equal(key.begin(), key.end(), want.begin(), want.end()));
  EXPECT_TRUE(stun::checkIntegrity(*m, key));
  EXPECT_FALSE(stun::checkIntegrity(*m, asBytes(shortTermPassword())));
  // A message without FINGERPRINT passes this check, whereas checkIntegrity fails when its
  // attribute is absent.
  EXPECT_TRUE(stun::checkFingerprint(*m));  // none present

  // Its attributes are zero-padded, so the builder reproduces it byte for byte.
  stun::Builder b(m->method, m->cls, m->id);
  // The attributes must be added in the vector's order, with the integrity last, since it covers
  // the bytes in front of it.
  b.addString(stun::attr::Username, username)
      .addString(stun::attr::Nonce, vec["nonce"].get<std::string>())
      .addString(stun::attr::Realm, "example.org")
      .addIntegrity(key);
  EXPECT_EQ(b.bytes(), raw);
}

TEST(StunVectors, AnyFlippedByteBreaksIntegrityOrFingerprint) {
  for (const char* name : {"sample_request", "sample_ipv4_response", "sample_ipv6_response",
                           "sample_long_term_request"}) {
    Bytes raw = vectorBytes(name);
    auto original = stun::parse(raw);
    ASSERT_TRUE(original);
    bool longTerm = std::string(name) == "sample_long_term_request";
    // Short-term messages are keyed with the password itself and the long-term one with the
    // derived hash. The lambda is called for the long-term sample alone, as the others have no
    // username_utf8_hex to read.
    Bytes key = longTerm ? [&] {
      const json& vec = vectors()[name];
      Bytes user = fromHex(vec["username_utf8_hex"].get<std::string>());
      auto k = stun::longTermKey(std::string(user.begin(), user.end()), "example.org", "TheMatrIX");
      return Bytes(k.begin(), k.end());
    }() : Bytes(shortTermPassword().begin(), shortTermPassword().end());
    // `offset` counts from the start of the message to the attribute's header. Adding 4 header
    // bytes and the 20 bytes of HMAC-SHA1 gives the first byte that the integrity check does not
    // cover.
    size_t miEnd = original->find(stun::attr::MessageIntegrity)->offset + 24;
    // Null for the long-term sample, which has no FINGERPRINT; the check below is then skipped.
    const stun::Attribute* fp = original->find(stun::attr::Fingerprint);

    for (size_t i = 0; i < raw.size(); ++i) {
      Bytes bad = raw;
      // One bit in one byte is the smallest damage, and `bad` is a new copy on each turn so that
      // changes do not add up.
      bad[i] ^= 0x01;
      auto m = stun::parse(bad);
      if (!m) continue;  // a length or the cookie was hit
      SCOPED_TRACE(std::string(name) + " byte " + std::to_string(i));
      // A change behind MESSAGE-INTEGRITY leaves the HMAC intact, so there the fingerprint alone
      // has to notice it.
      if (i < miEnd) {
        EXPECT_FALSE(stun::checkIntegrity(*m, key));
      }
      // Flipping the FINGERPRINT type leaves a message without one, which is fine.
      if (fp && m->find(stun::attr::Fingerprint)) {
        EXPECT_FALSE(stun::checkFingerprint(*m));
      }
    }
  }
}

TEST(StunBuilder, MethodAndClassSurviveTheInterleavedType) {
  // The 12 method bits are split around two class bits in the type word. 0x0FFF sets all of them
  // and 0x0ABC a mixture, so a bit shifted to the wrong place or lost shows up.
  const uint16_t methods[] = {stun::method::Binding, stun::method::Allocate,
                              stun::method::ChannelBind, 0x0ABC, 0x0FFF};
  const stun::Class classes[] = {stun::Class::Request, stun::Class::Indication,
                                 stun::Class::Success, stun::Class::Error};
  for (uint16_t method : methods) {
    for (stun::Class cls : classes) {
      auto id = stun::newTransactionId();
      stun::Builder b(method, cls, id);
      auto m = stun::parse(b.bytes());
      ASSERT_TRUE(m);
      EXPECT_EQ(m->method, method);
      EXPECT_EQ(m->cls, cls);
      EXPECT_EQ(m->id, id);
    }
  }
  // Binding success response is 0x0101, Allocate error response 0x0113.
  EXPECT_EQ(stun::Builder(stun::method::Binding, stun::Class::Success, someId()).bytes()[1], 0x01);
  // Allocate is 0x003, and an error response sets both class bits, 0x0100 and 0x0010. Together
  // that is 0x0113, checked here as two bytes in network order.
  auto allocErr = stun::Builder(stun::method::Allocate, stun::Class::Error, someId()).bytes();
  EXPECT_EQ(allocErr[0], 0x01);
  EXPECT_EQ(allocErr[1], 0x13);
}

TEST(StunBuilder, AddressesRoundTrip) {
  const uint16_t xorTypes[] = {stun::attr::XorMappedAddress, stun::attr::XorPeerAddress,
                               stun::attr::XorRelayedAddress};
  // Includes the lowest and highest IPv4 address and port, and IPv6 addresses with long runs of
  // zeros.
  const stun::Address addrs[] = {
      endpoint("127.0.0.1", 3478), endpoint("0.0.0.0", 0), endpoint("255.255.255.255", 65535),
      endpoint("::1", 49152), endpoint("2001:db8::ffff:1", 1)};
  stun::Builder b(stun::method::Allocate, stun::Class::Success, someId());
  // Each address adds four attributes, the plain form and then the three masked ones. The checks
  // rely on this layout: address i starts at index 4 * i.
  for (const auto& a : addrs) {
    b.addAddress(stun::attr::MappedAddress, a);
    for (uint16_t t : xorTypes) b.addXorAddress(t, a);
  }
  auto m = stun::parse(b.bytes());
  ASSERT_TRUE(m);
  ASSERT_EQ(m->attributes.size(), std::size(addrs) * 4);
  for (size_t i = 0; i < std::size(addrs); ++i) {
    const auto* at = &m->attributes[i * 4];
    EXPECT_EQ(at[0].type, stun::attr::MappedAddress);
    EXPECT_EQ(stun::decodeAddress(at[0]), addrs[i]);
    for (size_t j = 0; j < 3; ++j) {
      EXPECT_EQ(at[1 + j].type, xorTypes[j]);
      EXPECT_EQ(stun::decodeXorAddress(at[1 + j], m->id), addrs[i]);
    }
    // The XOR form really is masked: read plainly it gives something else.
    EXPECT_NE(stun::decodeAddress(at[1]), addrs[i]);
  }
}

TEST(StunBuilder, MappedIpv6OfAnIpv4PeerGoesOutAsIpv4) {
  stun::Builder b(stun::method::Binding, stun::Class::Success, someId());
  b.addXorAddress(stun::attr::XorMappedAddress, endpoint("::ffff:192.0.2.1", 32853));
  b.addAddress(stun::attr::MappedAddress, endpoint("::ffff:10.1.2.3", 7));
  auto m = stun::parse(b.bytes());
  ASSERT_TRUE(m);
  // A reserved byte, a family byte, two port bytes and four address bytes. Sent as IPv6 the value
  // would be 20 bytes long.
  EXPECT_EQ(m->attributes[0].value.size(), 8u);
  EXPECT_EQ(m->attributes[0].value[1], 0x01);
  EXPECT_EQ(stun::decodeXorAddress(m->attributes[0], m->id), endpoint("192.0.2.1", 32853));
  EXPECT_EQ(stun::decodeAddress(m->attributes[1]), endpoint("10.1.2.3", 7));
}

TEST(StunBuilder, ValueAttributesRoundTripWithPadding) {
  // Lengths from 0 to 5 cover the four padding cases, and the empty string covers an attribute
  // that is nothing but a header.
  const std::string texts[] = {"", "a", "ab", "abc", "abcd", "abcde",
                               "\xe3\x83\x9e\xe3\x83\x88"};  // UTF-8 stays bytes
  // Three 16-bit entries take 6 bytes, so this list needs padding too and must still come back
  // with exactly three entries.
  const uint16_t unknown[] = {0x0024, 0x8029, 0x0001};
  stun::Builder b(stun::method::Refresh, stun::Class::Error, someId());
  for (const auto& t : texts) b.addString(stun::attr::Username, t);
  // These six follow the strings and are read back below as rest[0] to rest[5], so the order here
  // and the indexes there must change together.
  b.addUint32(stun::attr::Lifetime, 0xDEADBEEF)
      .addErrorCode(438, "Stale Nonce")
      .addErrorCode(300, "")
      .addUnknownAttributes(unknown)
      .add(stun::attr::Data, Bytes{0, 1, 2, 3, 4})
      .add(stun::attr::DontFragment, {});
  const Bytes& bytes = b.bytes();
  EXPECT_EQ(bytes.size() % 4, 0u);
  auto m = stun::parse(bytes);
  ASSERT_TRUE(m) << m.error().message;
  // Seven strings plus the six attributes added after them make 13.
  ASSERT_EQ(m->attributes.size(), std::size(texts) + 6);
  for (size_t i = 0; i < std::size(texts); ++i) {
    EXPECT_EQ(stun::decodeString(m->attributes[i]), texts[i]);
    // Padding is zeros.
    const auto& a = m->attributes[i];
    // Starts just behind the value and runs to the next multiple of 4. For "a" the value ends one
    // byte past a boundary, so three padding bytes are checked; for "abcd" the loop does not run.
    for (size_t p = a.offset + 4 + a.value.size(); p % 4; ++p) EXPECT_EQ(bytes[p], 0) << p;
  }
  const auto* rest = &m->attributes[std::size(texts)];
  EXPECT_EQ(stun::decodeUint32(rest[0]), 0xDEADBEEFu);
  auto e1 = stun::decodeErrorCode(rest[1]);
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->code, 438);
  EXPECT_EQ(e1->reason, "Stale Nonce");
  auto e2 = stun::decodeErrorCode(rest[2]);
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->code, 300);
  EXPECT_EQ(e2->reason, "");
  EXPECT_EQ(stun::decodeUnknownAttributes(rest[3]), std::vector<uint16_t>(std::begin(unknown),
                                                                           std::end(unknown)));
  EXPECT_EQ(rest[4].type, stun::attr::Data);
  // The value has its true length of 5 although it takes up 8 bytes in the message.
  EXPECT_EQ(Bytes(rest[4].value.begin(), rest[4].value.end()), (Bytes{0, 1, 2, 3, 4}));
  EXPECT_EQ(rest[5].type, stun::attr::DontFragment);
  EXPECT_TRUE(rest[5].value.empty());
}

TEST(StunBuilder, IntegrityAndFingerprint) {
  const std::string key = "secret";
  stun::Builder b(stun::method::Allocate, stun::Class::Request, stun::newTransactionId());
  // The order is part of the format: the integrity covers the username, and the fingerprint covers
  // both of them.
  b.addString(stun::attr::Username, "user").addIntegrity(asBytes(key)).addFingerprint();
  auto m = stun::parse(b.bytes());
  ASSERT_TRUE(m);
  EXPECT_TRUE(stun::checkIntegrity(*m, asBytes(key)));
  EXPECT_FALSE(stun::checkIntegrity(*m, asBytes("Secret")));
  EXPECT_TRUE(stun::checkFingerprint(*m));
  EXPECT_EQ(m->attributes.back().type, stun::attr::Fingerprint);
}

TEST(StunBuilder, IntegrityIgnoresWhatFollowsAndUsesTheFirst) {
  stun::Builder b(stun::method::Binding, stun::Class::Request, someId());
  b.addString(stun::attr::Username, "user")
      .addIntegrity(asBytes("first"))
      .addIntegrity(asBytes("second"))
      .addString(stun::attr::Software, "appended later")
      .addFingerprint();
  auto m = stun::parse(b.bytes());
  ASSERT_TRUE(m);
  // Parsing drops nothing, neither the second integrity nor the attribute behind it; choosing the
  // first one is left to checkIntegrity.
  EXPECT_EQ(m->attributes.size(), 5u);  // all kept
  EXPECT_TRUE(stun::checkIntegrity(*m, asBytes("first")));
  EXPECT_FALSE(stun::checkIntegrity(*m, asBytes("second")));
  EXPECT_TRUE(stun::checkFingerprint(*m));
}

// The CRC is recomputed under the final header, so only the attribute's place can
// make the check fail: a trailing attribute changes the length the CRC was first
// taken under, which alone would fail it for the wrong reason.
TEST(StunBuilder, FingerprintMustBeLast) {
  // `fingerprintAt` is the offset of the FINGERPRINT header. The CRC runs over everything in front
  // of it and is written most significant byte first behind the 4-byte attribute header. `bytes`
  // is a copy, so the builder's message stays as it was.
  auto withRecomputedCrc = [](Bytes bytes, size_t fingerprintAt) {
    uint32_t crc = crc32(std::span(bytes).first(fingerprintAt)) ^ 0x5354554e;  // RFC 5389 section 15.5
    for (int i = 0; i < 4; ++i) bytes[fingerprintAt + 4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    return bytes;
  };
  stun::Builder last(stun::method::Binding, stun::Class::Request, someId());
  last.addString(stun::attr::Software, "x").addFingerprint();
  // The 20-byte header plus SOFTWARE with 4 header bytes, one value byte and three of padding puts
  // FINGERPRINT at 28. This message is the control: it shows that the helper computes a CRC which
  // checkFingerprint accepts.
  Bytes lastBytes = withRecomputedCrc(last.bytes(), 28);
  auto control = stun::parse(lastBytes);
  ASSERT_TRUE(control);
  EXPECT_TRUE(stun::checkFingerprint(*control)) << "the recomputed CRC is right";

  stun::Builder b(stun::method::Binding, stun::Class::Request, someId());
  b.addFingerprint().addString(stun::attr::Software, "x");
  // FINGERPRINT is the first attribute here, so it starts right behind the 20-byte header.
  Bytes bytes = withRecomputedCrc(b.bytes(), 20);
  auto m = stun::parse(bytes);
  ASSERT_TRUE(m);
  EXPECT_FALSE(stun::checkFingerprint(*m));
  EXPECT_FALSE(stun::checkIntegrity(*m, asBytes("k")));  // none present
}

TEST(StunBuilder, OversizedAttributeIsLeftOutAndReported) {
  stun::Builder b(stun::method::Data, stun::Class::Indication, someId());
  b.addXorAddress(stun::attr::XorPeerAddress, endpoint("127.0.0.1", 9));
  EXPECT_TRUE(b.ok());
  // The address attribute takes 12 bytes and this header 4. With 65520 bytes of data the body
  // would be 65536, one more than the 16-bit length field can state.
  b.add(stun::attr::Data, Bytes(65535 - 12 - 4 + 1));  // one byte too many
  EXPECT_FALSE(b.ok());
  // The attribute that did not fit leaves no trace: the message still parses and holds just the
  // address.
  auto m = stun::parse(b.bytes());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->attributes.size(), 1u);

  stun::Builder full(stun::method::Data, stun::Class::Indication, someId());
  // 65528 bytes and a 4-byte header make 65532, the largest multiple of 4 that the length field
  // can hold.
  full.add(stun::attr::Data, Bytes(65528));  // body 65532: fits
  EXPECT_TRUE(full.ok());
  EXPECT_TRUE(stun::parse(full.bytes()));
  // FINGERPRINT needs 8 more bytes. The refusal must leave the header's length as it was, or the
  // last parse would fail.
  full.addFingerprint();  // would need 65540
  EXPECT_FALSE(full.ok());
  EXPECT_TRUE(stun::parse(full.bytes()));
}

TEST(StunParse, RejectsMalformedMessages) {
  // A 20-byte header with the given type word and length, then `body`.
  auto msg = [](uint16_t type, uint16_t length, const Bytes& body) {
    // `length` is written as given and not compared with the body, so that a case can declare a
    // wrong one. The magic cookie is correct, which leaves the intended defect as the reason for
    // rejection.
    Bytes b{uint8_t(type >> 8), uint8_t(type), uint8_t(length >> 8), uint8_t(length),
            0x21, 0x12, 0xA4, 0x42};
    // Extends the first 8 bytes to a full header; the twelve 0x5A bytes take the place of the
    // transaction id.
    b.resize(20, 0x5A);
    b.insert(b.end(), body.begin(), body.end());
    return b;
  };
  Bytes valid = vectorBytes("sample_request");
  Bytes wrongCookie = valid;
  // Byte 7 is the last byte of the cookie, so a parser that compared just its beginning would let
  // this through.
  wrongCookie[7] ^= 0xFF;
  // Most cases break a single rule. In "second attribute past the end" the first attribute is
  // sound and takes 4 + 1 + 3 = 8 bytes; the second header then uses up the 12-byte body while
  // promising 4 more bytes.
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"truncated header", Bytes(valid.begin(), valid.begin() + 19)},
      {"wrong cookie", wrongCookie},
      {"top bit set", msg(0x8001, 0, {})},
      {"second bit set", msg(0x4001, 0, {})},
      {"length not a multiple of 4", msg(0x0001, 2, {0, 0})},
      {"declared length longer than bytes", Bytes(valid.begin(), valid.end() - 4)},
      {"declared length shorter than bytes", [&] { Bytes b = valid; b.resize(b.size() + 4); return b; }()},
      {"attribute value past the end", msg(0x0001, 8, {0x00, 0x06, 0x00, 0x08, 1, 2, 3, 4})},
      {"padding past the end", msg(0x0001, 8, {0x00, 0x06, 0x00, 0x05, 1, 2, 3, 4})},
      {"second attribute past the end",
       msg(0x0001, 12, {0x00, 0x06, 0x00, 0x01, 1, 0, 0, 0, 0x00, 0x0D, 0x00, 0x04})},
      {"oversized attribute length", msg(0x0001, 4, {0x80, 0x22, 0xFF, 0xFF})},
  };
  for (const auto& [what, bytes] : cases) {
    EXPECT_FALSE(stun::parse(bytes)) << what;
  }
  // The smallest well-formed message, for contrast.
  EXPECT_TRUE(stun::parse(msg(0x0001, 0, {})));
  // One value byte with three bytes of padding fills the declared 8 bytes exactly.
  EXPECT_TRUE(stun::parse(msg(0x0001, 8, {0x00, 0x06, 0x00, 0x01, 1, 0, 0, 0})));
}

TEST(StunDecode, RejectsMalformedValues) {
  // The value's bytes live until the end of the full expression using the attribute.
  auto at = [](uint16_t type, const Bytes& v) { return stun::Attribute{type, v, 20}; };
  // A well-formed IPv4 value: reserved byte, family 1, port 80, address 1.2.3.4. The malformed
  // ones below are derived from it and from its IPv6 counterpart.
  Bytes v4{0, 1, 0, 80, 1, 2, 3, 4};
  Bytes v6(20, 0);
  v6[1] = 2;
  // Pairs the IPv4 family with the IPv6 size, and v6Short does the reverse, so a decoder has to
  // check the size against the family and not merely accept 8 or 20.
  Bytes v4Long = v4;
  v4Long.resize(20);
  Bytes v6Short = v6;
  v6Short.resize(8);
  Bytes family3 = v4;
  family3[1] = 3;
  auto id = someId();
  // The plain and the masked decoder have to reject the same shapes.
  for (const Bytes& bad : {Bytes{}, Bytes{0, 1, 0}, v4Long, v6Short, family3}) {
    EXPECT_FALSE(stun::decodeAddress(at(stun::attr::MappedAddress, bad)));
    EXPECT_FALSE(stun::decodeXorAddress(at(stun::attr::XorPeerAddress, bad), id));
  }
  EXPECT_TRUE(stun::decodeAddress(at(stun::attr::MappedAddress, v4)));
  EXPECT_TRUE(stun::decodeAddress(at(stun::attr::MappedAddress, v6)));

  // The value must be exactly four bytes: none, three and five are refused.
  for (const Bytes& bad : {Bytes{}, Bytes{0, 0, 1}, Bytes{0, 0, 0, 1, 0}})
    EXPECT_FALSE(stun::decodeUint32(at(stun::attr::Lifetime, bad)));

  // In turn: too short, class 2, class 7, and a number of 100. A code is accepted for classes 3 to
  // 6 with a number up to 99.
  const Bytes badCodes[] = {{0, 0, 4}, {0, 0, 2, 0}, {0, 0, 7, 0}, {0, 0, 4, 100}};
  for (const Bytes& bad : badCodes) EXPECT_FALSE(stun::decodeErrorCode(at(stun::attr::ErrorCode, bad)));
  // Only the low three bits of the third byte are the class.
  auto e = stun::decodeErrorCode(at(stun::attr::ErrorCode, {0xFF, 0xFF, 0xF6, 99}));
  ASSERT_TRUE(e);
  // 0xF6 keeps 6 in its low three bits, so the code is 6 * 100 + 99 = 699. The set bits in front
  // of the class are ignored.
  EXPECT_EQ(e->code, 699);

  // The limit depends on the attribute's type and counts bytes: 512 for USERNAME, 763 for REALM
  // and NONCE. The pairs sit on both sides of each limit.
  EXPECT_FALSE(stun::decodeString(at(stun::attr::Username, Bytes(513, 'u'))));
  EXPECT_TRUE(stun::decodeString(at(stun::attr::Username, Bytes(512, 'u'))));
  EXPECT_FALSE(stun::decodeString(at(stun::attr::Realm, Bytes(764, 'r'))));
  EXPECT_TRUE(stun::decodeString(at(stun::attr::Nonce, Bytes(763, 'n'))));

  // Three bytes are one entry and a half; the result is an empty list, not the one complete entry.
  EXPECT_TRUE(stun::decodeUnknownAttributes(at(stun::attr::UnknownAttributes, {0, 1, 0})).empty());
}

TEST(StunIntegrity, MalformedAttributesFail) {
  // MESSAGE-INTEGRITY of 16 bytes and FINGERPRINT of 8: wrong sizes, never accepted.
  stun::Builder b(stun::method::Binding, stun::Class::Request, someId());
  // Both attributes are framed correctly, so parsing succeeds and the refusal has to come from the
  // checks themselves.
  b.add(stun::attr::MessageIntegrity, Bytes(16)).add(stun::attr::Fingerprint, Bytes(8));
  auto m = stun::parse(b.bytes());
  ASSERT_TRUE(m);
  EXPECT_FALSE(stun::checkIntegrity(*m, asBytes("")));
  EXPECT_FALSE(stun::checkFingerprint(*m));
}

TEST(StunTransactionId, FreshEachTime) {
  auto a = stun::newTransactionId();
  auto b = stun::newTransactionId();
  EXPECT_NE(a, b);
  // A value-initialised id is all zeros, so this would notice a generator that leaves its result
  // unfilled.
  EXPECT_NE(a, stun::TransactionId{});
}

TEST(ChannelData, EncodeAndParsePaddedOrNot) {
  const std::string payloads[] = {"", "a", "abcd", "abcde"};
  for (const auto& p : payloads) {
    for (bool pad : {false, true}) {
      Bytes frame = stun::encodeChannelData(0x4001, asBytes(p), pad);
      size_t want = 4 + p.size();
      // Rounds up to a multiple of 4 by integer division. For "abcde" the frame is 4 + 5 = 9
      // bytes, and (9 + 3) / 4 * 4 gives 12.
      if (pad) want = (want + 3) / 4 * 4;
      EXPECT_EQ(frame.size(), want) << p;
      EXPECT_TRUE(stun::looksLikeChannelData(frame));
      EXPECT_FALSE(stun::looksLikeStun(frame));
      auto cd = stun::parseChannelData(frame);
      ASSERT_TRUE(cd) << p << " " << pad;
      EXPECT_EQ(cd->channel, 0x4001);
      // The payload comes back without padding, because its size is taken from the length field
      // and not from the frame.
      EXPECT_EQ(std::string(cd->data.begin(), cd->data.end()), p);
    }
  }
  // The longest payload the length field can state: 4 + 65535 = 65539, padded to 65540.
  Bytes max = stun::encodeChannelData(0x7FFF, Bytes(65535, 7), true);
  EXPECT_EQ(max.size(), 65540u);
  EXPECT_TRUE(stun::parseChannelData(max));
  // One byte more cannot be expressed. The failure is reported as an empty result, which no real
  // frame can be, as even an empty payload gives 4 bytes.
  EXPECT_TRUE(stun::encodeChannelData(0x4000, Bytes(65536), false).empty());
}

TEST(ChannelData, RejectsBadFrames) {
  // "bytes past the padding" declares one byte, which allows a padded frame of 8, but 9 bytes are
  // present. The two channel cases sit on either side of the valid range.
  const std::pair<const char*, Bytes> cases[] = {
      {"short header", {0x40, 0x00, 0x00}},
      {"length past the end", {0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4}},
      {"bytes past the padding", {0x40, 0x00, 0x00, 0x01, 1, 0, 0, 0, 0}},
      {"STUN range channel", {0x3F, 0xFF, 0x00, 0x00}},
      {"reserved channel", {0x80, 0x00, 0x00, 0x00}},
  };
  for (const auto& [what, bytes] : cases) EXPECT_FALSE(stun::parseChannelData(bytes)) << what;
  // Partial padding is still within the padded frame.
  EXPECT_TRUE(stun::parseChannelData(Bytes{0x40, 0x00, 0x00, 0x01, 1, 0}));

  // The values next to both ends of the range 0x4000 to 0x7FFF, plus the extremes of the 16-bit
  // type.
  const std::pair<uint16_t, bool> numbers[] = {{0x0000, false}, {0x3FFF, false}, {0x4000, true},
                                               {0x7FFF, true},  {0x8000, false}, {0xFFFF, false}};
  for (const auto& [n, want] : numbers) EXPECT_EQ(stun::isChannelNumber(n), want) << n;
}

TEST(StreamFrameLength, Table) {
  Bytes stunMsg = vectorBytes("sample_ipv4_response");
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto head = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); };
  Bytes cd5 = stun::encodeChannelData(0x4000, asBytes("abcde"), true);  // 12 bytes
  Bytes cd0 = stun::encodeChannelData(0x7FFF, {}, true);
  Bytes badCookie = stunMsg;
  // Byte 5 is the second byte of the cookie, so the damage is already visible in the 6-byte prefix
  // used below.
  badCookie[5] ^= 1;
  Bytes oddLength = head(stunMsg, 20);
  // The low length byte becomes 0x3d, which is 61 and leaves a remainder of 1 when divided by 4.
  oddLength[3] = 0x3d;

  // streamFrameLength has three outcomes: a positive size once the first frame is complete, 0
  // while more bytes are needed, and an error when the bytes cannot begin a frame.
  struct Case {
    const char* what;
    Bytes bytes;
    std::optional<size_t> want;  // nullopt: an error
  };
  // A padded frame counts as complete only with its padding: 9 of the 12 bytes of cd5 still give
  // 0. Errors are expected as early as the bytes allow, after one byte for a bad first bit and
  // after six for a bad cookie. Bytes behind the first frame do not change its size.
  const Case cases[] = {
      {"empty", {}, 0},
      {"one byte", {0x01}, 0},
      {"partial STUN header", head(stunMsg, 12), 0},
      {"STUN header only", head(stunMsg, 20), 0},
      {"STUN less one byte", head(stunMsg, stunMsg.size() - 1), 0},
      {"whole STUN", stunMsg, stunMsg.size()},
      {"STUN then more", cat(stunMsg, cd5), stunMsg.size()},
      {"ChannelData header only", head(cd5, 4), 0},
      {"ChannelData without its padding", head(cd5, 9), 0},
      {"padded ChannelData", cd5, 12},
      {"empty ChannelData", cd0, 4},
      {"ChannelData then STUN", cat(cd5, stunMsg), 12},
      {"first bits 10", {0x80, 0, 0, 0}, std::nullopt},
      {"first bits 11", {0xFF}, std::nullopt},
      {"wrong cookie, whole header", head(badCookie, 20), std::nullopt},
      {"wrong cookie, first bytes only", head(badCookie, 6), std::nullopt},
      {"STUN length not a multiple of 4", oddLength, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = stun::streamFrameLength(c.bytes);
    // Tests whether a value is present, not whether it is nonzero, so the cases that want 0 are
    // checked here as successes.
    if (c.want) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message;
      EXPECT_EQ(*r, *c.want) << c.what;
    } else {
      EXPECT_FALSE(r) << c.what;
    }
  }
}

TEST(StreamFrameLength, ReassemblesFramesFromAnyChunking) {
  // Both kinds of frame alternate without separators, including one with an empty payload and one
  // whose 301 bytes need padding.
  std::vector<Bytes> frames = {vectorBytes("sample_request"),
                               stun::encodeChannelData(0x4001, asBytes("abcde"), true),
                               stun::encodeChannelData(0x4002, {}, true),
                               vectorBytes("sample_ipv6_response"),
                               stun::encodeChannelData(0x7FFF, Bytes(301, 9), true)};
  Bytes stream;
  for (const auto& f : frames) stream.insert(stream.end(), f.begin(), f.end());

  // A size of 1 stops at every possible place inside a frame, the odd sizes drift across the
  // 4-byte boundaries, and the large ones can bring several frames at once.
  for (size_t chunk : {1, 3, 7, 64, 4096}) {
    Bytes buffered;
    std::vector<Bytes> got;
    for (size_t pos = 0; pos < stream.size(); pos += chunk) {
      size_t end = std::min(stream.size(), pos + chunk);
      buffered.insert(buffered.end(), stream.begin() + pos, stream.begin() + end);
      // One chunk may complete more than one frame, so the buffer is drained until the length
      // comes back as 0. Without that exit the loop would go on cutting empty frames.
      for (;;) {
        auto n = stun::streamFrameLength(buffered);
        ASSERT_TRUE(n) << n.error().message;
        if (*n == 0) break;
        got.emplace_back(buffered.begin(), buffered.begin() + *n);
        // Removes exactly the frame just copied, so the next one starts at the front of the
        // buffer, where streamFrameLength expects it.
        buffered.erase(buffered.begin(), buffered.begin() + *n);
      }
    }
    // Leftover bytes would mean that a frame was cut too short or that the last one was not
    // recognised as complete.
    EXPECT_TRUE(buffered.empty()) << chunk;
    EXPECT_EQ(got, frames) << chunk;
  }
}
