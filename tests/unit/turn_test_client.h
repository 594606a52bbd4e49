#pragma once
// A small blocking TURN client over UDP or TCP, written with the codec, for tests
// that talk to a relay.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "turn/engine/auth.h"
#include "turn/proto/stun.h"

namespace turn_test {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using udp = ip::udp;
using tcp = ip::tcp;
using namespace std::chrono_literals;

inline const std::string kSecret = "test-secret";
inline const std::string kRealm = "relay.test";

// All of 127/8 is loopback, however it is written.
inline const char* const kLoopbackPeers[] = {"127.0.0.1", "127.0.0.2", "127.255.255.254", "::ffff:127.1.2.3"};

// Whether a datagram or bytes arrive within `t`. Asio's blocking receive polls on
// without limit once SO_RCVTIMEO runs out, so datagram reads ask this first.
inline bool readableWithin(int fd, std::chrono::milliseconds t) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(t.count())) > 0;
}

inline void setReceiveTimeout(int fd, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Frames on a stream as the relay writes them (padded ChannelData, whole messages).
inline Bytes readFrame(tcp::socket& s) {
  Bytes head(4);
  boost::system::error_code ec;
  if (asio::read(s, asio::buffer(head), ec) != 4) return {};
  size_t len = head[2] << 8 | head[3];
  size_t rest = (head[0] & 0xC0) == 0x40 ? (len + 3) / 4 * 4 : 16 + len;
  Bytes body(rest);
  if (asio::read(s, asio::buffer(body), ec) != rest) return {};
  head.insert(head.end(), body.begin(), body.end());
  return head;
}

// A TURN client over UDP or TCP, blocking with a receive time-out of two seconds.
class Client {
public:
  Client(asio::io_context& io, udp::endpoint server, bool overTcp = false)
      : udp_(io), tcp_(io), server_(server), overTcp_(overTcp) {
    if (overTcp) {
      tcp_.connect(tcp::endpoint(server.address(), server.port()));
      setReceiveTimeout(tcp_.native_handle(), 2s);
    } else {
      udp_.open(server.protocol());
      auto loopback = server.address().is_v6() ? ip::address(ip::address_v6::loopback())
                                               : ip::address(ip::address_v4::loopback());
      udp_.bind(udp::endpoint(loopback, 0));
      setReceiveTimeout(udp_.native_handle(), 2s);
    }
    useCredentials(turn::mintCredentials(kSecret, "alice", 1h));
  }

  void useCredentials(const turn::Credentials& c) {
    username = c.username;
    password = c.password;
  }

  void sendRaw(std::span<const uint8_t> bytes) {
    if (overTcp_) asio::write(tcp_, asio::buffer(bytes.data(), bytes.size()));
    else udp_.send_to(asio::buffer(bytes.data(), bytes.size()), server_);
  }

  // The next datagram or frame; empty after the time-out.
  Bytes receive() {
    if (overTcp_) return readFrame(tcp_);
    if (!readableWithin(udp_.native_handle(), 2s)) return {};
    Bytes buf(70000);
    udp::endpoint from;
    boost::system::error_code ec;
    size_t n = udp_.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) return {};
    buf.resize(n);
    return buf;
  }

  // Sends a request and returns the parsed answer with the same transaction ID.
  // `attrs` adds the request's own attributes; credentials follow when `sign`.
  template <class Attrs>
  stun::Message request(uint16_t method, Attrs attrs, bool sign = true,
                        std::optional<stun::TransactionId> id = std::nullopt) {
    stun::TransactionId tid = id ? *id : stun::newTransactionId();
    stun::Builder b(method, stun::Class::Request, tid);
    attrs(b);
    if (sign) {
      b.addString(stun::attr::Username, username);
      b.addString(stun::attr::Realm, kRealm);
      b.addString(stun::attr::Nonce, nonce);
      b.addIntegrity(turn::longTermKeyBytes(username, kRealm, password));
    }
    sendRaw(b.bytes());
    for (;;) {
      last_ = receive();
      if (last_.empty()) return {};
      auto m = stun::parse(last_);
      if (m && m->id == tid) return *m;
    }
  }

  // Fetches a nonce the way every client starts: an unsigned Allocate and its 401.
  void fetchNonce() {
    auto r = request(stun::method::Allocate, udpTransport, false);
    ASSERT_EQ(errorCode(r), 401);
    nonce = *stun::decodeString(*r.find(stun::attr::Nonce));
  }

  stun::Message allocate() {
    if (nonce.empty()) fetchNonce();
    return request(stun::method::Allocate, udpTransport);
  }

  static void udpTransport(stun::Builder& b) {
    const uint8_t udpProto[] = {17, 0, 0, 0};
    b.add(stun::attr::RequestedTransport, udpProto);
  }

  static int errorCode(const stun::Message& m) {
    if (m.cls != stun::Class::Error) return m.cls == stun::Class::Success ? 0 : -1;
    auto a = m.find(stun::attr::ErrorCode);
    return a ? stun::decodeErrorCode(*a)->code : -1;
  }

  udp::endpoint localEndpoint() {
    if (overTcp_) return {tcp_.local_endpoint().address(), tcp_.local_endpoint().port()};
    return udp_.local_endpoint();
  }

  std::string username, password, nonce;
  const Bytes& lastBytes() const { return last_; }

private:
  udp::socket udp_;
  tcp::socket tcp_;
  udp::endpoint server_;
  bool overTcp_;
  Bytes last_;
};

// The XOR-RELAYED-ADDRESS of an Allocate answer, or an empty endpoint.
inline udp::endpoint relayedAddress(const stun::Message& m) {
  auto a = m.find(stun::attr::XorRelayedAddress);
  if (!a) return {};
  auto addr = stun::decodeXorAddress(*a, m.id);
  return {addr->ip, addr->port};
}

// What a Data indication carries; nothing when `bytes` is not one.
struct DataIndication {
  std::string data;
  udp::endpoint peer;
};
inline std::optional<DataIndication> dataIndication(const Bytes& bytes) {
  auto m = stun::parse(bytes);  // points into `bytes`
  if (!m || m->method != stun::method::Data || m->cls != stun::Class::Indication) return std::nullopt;
  auto data = m->find(stun::attr::Data);
  auto peerAttr = m->find(stun::attr::XorPeerAddress);
  auto peer = peerAttr ? stun::decodeXorAddress(*peerAttr, m->id) : std::nullopt;
  if (!data || !peer) return std::nullopt;
  return DataIndication{std::string(data->value.begin(), data->value.end()), {peer->ip, peer->port}};
}

}  // namespace turn_test
