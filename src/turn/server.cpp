/*
 * Relays UDP traffic between clients and peers as a TURN server over UDP, TCP and TLS. Datagrams
 * and stream frames meet in one message handler, which answers requests and forwards client data
 * through the allocation's relay socket, while peer datagrams come back through that socket's read
 * loop. A request is authenticated before it touches an allocation, and peer data passes only
 * while a permission is current. Allocations, reservations and connections share state without
 * locks, because the handlers run on the single thread the server starts. Closing posts the
 * shutdown onto that thread, joins it, then drains the aborted handlers.
 */
#include "turn/server.h"

#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <random>

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "common/text.h"
#include "turn/peer_policy.h"
#include "turn/stun.h"

namespace turn {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using udp = ip::udp;
using tcp = ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// RFC 5766 sections 2.2, 8 and 11: allocation, permission and channel lifetimes.
constexpr std::chrono::seconds kDefaultLifetime = 600s;
constexpr std::chrono::seconds kMaxLifetime = 3600s;
// Half the channel lifetime, so a channel can outlive the permission its bind installed. Data on
// it then stops until the client renews the permission or binds again.
constexpr std::chrono::seconds kPermissionLifetime = 300s;
constexpr std::chrono::seconds kChannelLifetime = 600s;
// Chrome treats a stale nonce on Allocate as fatal, so nonces outlive any allocation dance.
constexpr std::chrono::seconds kNonceLifetime = 3600s;
// Limit per allocation, checked against the peers already in the map plus the new ones a request
// would add.
constexpr size_t kMaxPermissions = 1024;
// RFC 5766 section 6.2: a port reserved by EVEN-PORT is held for about 30 seconds.
constexpr std::chrono::seconds kReservationLifetime = 30s;
// At this many held ports an EVEN-PORT request still gets its relay, but no neighbour is reserved
// and no token is sent.
constexpr size_t kMaxReservations = 1024;
// Bytes that may wait on one stream connection, 1 MiB. A frame that would pass the limit is
// dropped whole, so the framing of the stream stays intact.
constexpr size_t kMaxStreamQueue = 1 << 20;
constexpr size_t kStreamBufferStart = 4096;
// The largest ChannelData frame on a stream: 4 bytes of header, 65535 of data and 3 of padding,
// 65542 in all. A session's input buffer grows no further than this.
constexpr size_t kMaxStreamFrame = 4 + 65535 + 3;
// Datagrams read per wake-up before other sockets get their turn.
constexpr int kReadBatch = 64;
constexpr int kListenerBuffer = 4 << 20;
// Messages per recvmmsg call. With kReadBatch at 64 a wake-up makes at most 64 / 16 = 4 calls.
constexpr int kListenerBatch = 16;
constexpr uint8_t kProtocolUdp = 17;

// Text that goes with an error code in ERROR-CODE; a code without its own case gets the generic
// phrase.
const char* reasonPhrase(int code) {
  switch (code) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 420: return "Unknown Attribute";
    case 437: return "Allocation Mismatch";
    case 438: return "Stale Nonce";
    case 440: return "Address Family not Supported";
    case 441: return "Wrong Credentials";
    case 442: return "Unsupported Transport Protocol";
    case 443: return "Peer Address Family Mismatch";
    case 486: return "Allocation Quota Reached";
    case 508: return "Insufficient Capacity";
    default: return "Server Error";
  }
}

// Turns an IPv4-mapped IPv6 address, ::ffff:a.b.c.d, into plain IPv4 and leaves others alone. A
// dual-stack socket reports IPv4 clients in the mapped form, so without this one host would have
// two spellings in nonces, permissions and replies.
ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// Compares families after unmapping, so a mapped IPv4 address counts as IPv4.
bool sameFamily(const ip::address& a, const ip::address& b) {
  return unmapped(a).is_v4() == unmapped(b).is_v4();
}

// Two lower-case digits per byte, high half first: 0x5a gives "5a". The nonce check compares text,
// so the case of the digits matters.
std::string hex(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The attributes a request may carry that this relay understands. Anything else
// below 0x8000 is answered with 420 (RFC 5389 section 7.3.1), which is how
// DONT-FRAGMENT, EVEN-PORT and RESERVATION-TOKEN are refused.
bool understood(uint16_t type, uint16_t method) {
  switch (type) {
    case stun::attr::Username:
    case stun::attr::MessageIntegrity:
    case stun::attr::Realm:
    case stun::attr::Nonce:
    case stun::attr::Lifetime:
    case stun::attr::RequestedTransport:
    case stun::attr::RequestedAddressFamily:
    case stun::attr::XorPeerAddress:
    case stun::attr::ChannelNumber:
    case stun::attr::Data:
      return true;
    // DF on Allocate is honoured on the relay socket; on a Send indication sending
    // without it only loses the hint.
    case stun::attr::DontFragment:
      return method == stun::method::Send || method == stun::method::Allocate;
    // Both concern the choice of a relay port, so they are accepted on Allocate and reported as
    // unknown on other methods.
    case stun::attr::EvenPort:
    case stun::attr::ReservationToken:
      return method == stun::method::Allocate;
    // Attributes outside the comprehension-required range may be ignored, so they count as
    // understood.
    default:
      return !stun::attr::comprehensionRequired(type);
  }
}

}  // namespace

// The one spelling of an endpoint for logs, the authentication and quota handlers and the
// allocation callbacks. IPv6 hosts get brackets so that the port's colon can be told from the
// address.
std::string endpointText(const ip::address& a, uint16_t port) {
  ip::address plain = unmapped(a);
  if (plain.is_v6()) return "[" + plain.to_string() + "]:" + std::to_string(port);
  return plain.to_string() + ":" + std::to_string(port);
}

namespace {
std::string endpointText(const udp::endpoint& e) { return turn::endpointText(e.address(), e.port()); }
}  // namespace

namespace {

// Opens, binds and makes the socket non-blocking; the first failure skips the later steps and is
// returned. The read loop of the relay depends on non-blocking mode to learn that the socket is
// drained.
Result<udp::socket> bindRelay(asio::io_context& io, const udp::endpoint& at) {
  boost::system::error_code ec;
  udp::socket socket(io);
  socket.open(at.protocol(), ec);
  if (!ec) socket.bind(at, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return fail(ec);
  return socket;
}

}  // namespace

// Picks random ports and tries to bind them, up to ten times, so a busy port costs one attempt.
// The socket is bound to bindIP while the address told to clients is publicIP with the same port.
// With reserveNext, the port above is bound as well.
Result<RelayAddressGenerator::Relay> RelayAddressGenerator::allocate(asio::io_context& io, bool even,
                                                                     bool reserveNext) const {
  thread_local std::mt19937 rng{std::random_device{}()};
  // Reserving the neighbour takes the top port out of the choice, since port + 1 must still fit
  // the range.
  int low = minPort, high = reserveNext ? maxPort - 1 : maxPort;
  if (even) low += low % 2;
  // Counts the candidates. For 49152-49160 an even port has (49160 - 49152) / 2 + 1 = 5 choices.
  // With a reserved neighbour high is 49159, and 7 / 2 + 1 = 4 remain: 49152, 49154, 49156 and
  // 49158.
  int choices = even ? (high - low) / 2 + 1 : high - low + 1;
  if (choices < 1) return fail("no relay port fits in " + std::to_string(minPort) + "-" + std::to_string(maxPort));
  std::uniform_int_distribution<int> pick(0, choices - 1);
  Error last{"no relay port free", {}};
  for (int attempt = 0; attempt < 10; ++attempt) {
    // The draw is an index, not a port. Stepping by two from an even low keeps the result even.
    auto port = static_cast<uint16_t>(low + pick(rng) * (even ? 2 : 1));
    auto socket = bindRelay(io, udp::endpoint(bindIP, port));
    if (!socket) {
      last = socket.error();
      continue;
    }
    Relay relay{std::move(*socket), udp::endpoint(publicIP, port), std::nullopt};
    if (reserveNext) {
      auto next = bindRelay(io, udp::endpoint(bindIP, static_cast<uint16_t>(port + 1)));
      // Both ports or neither: leaving this iteration destroys the first socket too, which frees
      // its port before the next attempt.
      if (!next) {
        last = next.error();
        continue;
      }
      relay.next.emplace(std::move(*next));
    }
    return relay;
  }
  return fail("no relay port free in " + std::to_string(minPort) + "-" + std::to_string(maxPort) +
              ": " + last.message);
}

class StreamConnection;
class Allocation;

// Where a message came from, and so where its answers go.
struct Client {
  udp::endpoint addr;                      // the client's address (streams too)
  udp::endpoint server;                    // our address it reached
  std::shared_ptr<StreamConnection> conn;  // null for UDP
  const char* protocol() const { return conn ? "TCP" : "UDP"; }
};

// What the server needs from a TCP or TLS connection, whatever its stream type. The connection
// owns its allocation, while the allocation points back weakly, so the two do not keep each other
// alive.
class StreamConnection : public std::enable_shared_from_this<StreamConnection> {
public:
  virtual ~StreamConnection() = default;
  virtual void write(Bytes frame) = 0;
  virtual void close() = 0;
  udp::endpoint remote, local;
  std::shared_ptr<Allocation> allocation;  // RFC 5766 section 2.1: one per connection
};

// One client's relay: the socket peers talk to, who owns it, and which peers and channels are in
// use. It is reached through udpAllocations_ for a UDP client or through the connection for a
// stream client.
class Allocation : public std::enable_shared_from_this<Allocation> {
public:
  Allocation(asio::io_context& io, udp::socket relay, udp::endpoint relayed)
      : relay(std::move(relay)), relayed(relayed), expiry(io) {}

  udp::socket relay;
  udp::endpoint relayed;
  // Fires when the lifetime runs out; each Refresh with a non-zero lifetime sets it anew.
  asio::steady_timer expiry;
  udp::endpoint client, server;
  std::weak_ptr<StreamConnection> conn;
  bool stream = false;
  std::string username, realm;
  // The key that authenticated the Allocate. Later requests on the allocation are checked and
  // answered with it, without asking the authentication handler again.
  Bytes key;
  stun::TransactionId allocateId{};
  Bytes allocateResponse;  // resent when the Allocate is retransmitted
  // Cleared once by deleteAllocation. Handlers that still hold a pointer test it before they touch
  // the relay socket.
  bool alive = true;

  // Expiry time by peer address. Ports play no part, so a permission covers every port of that
  // host. Keys are stored unmapped.
  std::map<ip::address, Clock::time_point> permissions;
  struct Channel {
    udp::endpoint peer;
    Clock::time_point expires;
  };
  std::map<uint16_t, Channel> channels;
  // The reverse of channels, used to find the channel for an incoming peer datagram. The two maps
  // are written together in onChannelBind.
  std::map<udp::endpoint, uint16_t> channelByPeer;

  // An entry past its time counts as absent even though it is still in the map; pruning happens
  // later, when room is needed or permissions are created.
  bool permitted(const ip::address& peer, Clock::time_point now) const {
    auto it = permissions.find(peer);
    return it != permissions.end() && it->second > now;
  }
  void prunePermissions(Clock::time_point now) {
    std::erase_if(permissions, [&](const auto& p) { return p.second <= now; });
  }
  const char* protocol() const { return stream ? "TCP" : "UDP"; }
};

// The protocol state and logic behind Server. It is held by shared_ptr because pending handlers
// capture it, so it must be created with make_shared before start() is called.
class ServerCore : public std::enable_shared_from_this<ServerCore> {
public:
  explicit ServerCore(ServerConfig c)
      : io_(c.io), udp_(std::move(*c.udp)), relays_(c.relays), realm_(c.realm),
        auth_(std::move(c.auth)), quota_(std::move(c.quota)),
        onCreated_(std::move(c.onAllocationCreated)), onDeleted_(std::move(c.onAllocationDeleted)),
        log_(c.loggers.newLogger("turn")), allowLoopback_(c.allowLoopbackPeers), limits_(c.limits) {
    for (auto& l : c.listeners) listeners_.push_back(std::move(l));
    auto key = randomBytes(20);
    nonceKey_ = key ? *key : Bytes(20, 0x5a);
  }

  // Begins the waits on the UDP socket and the listeners. It is separate from the constructor
  // because the handlers need shared_from_this(), which works only once a shared_ptr owns the
  // object.
  void start() {
    boost::system::error_code ec;
    udp_.non_blocking(true, ec);
    // Every client's traffic arrives on this one socket; the default buffer of about
    // 200 KiB overflows in a burst while the loop is busy elsewhere. The kernel caps
    // the request at its rmem_max.
    udp_.set_option(asio::socket_base::receive_buffer_size(kListenerBuffer), ec);
    udp_.set_option(asio::socket_base::send_buffer_size(kListenerBuffer), ec);
    // Datagrams carry no destination address here, so the socket's own local endpoint stands for
    // the server side of UDP clients.
    udpServer_ = udp_.local_endpoint(ec);
    waitUdp();
    for (auto& l : listeners_) accept(l);
  }

  // Runs on the io thread. closing_ is set first so that handlers already queued stop instead of
  // waiting again. Stream connections go next and take their allocations with them, then the UDP
  // allocations, then the reserved ports.
  void shutdown() {
    closing_ = true;
    boost::system::error_code ec;
    udp_.close(ec);
    for (auto& l : listeners_) l.acceptor.close(ec);
    for (auto& weak : connections_)
      if (auto c = weak.lock()) c->close();
    connections_.clear();
    // A copy, because deleteAllocation erases from udpAllocations_ and would invalidate the
    // iteration.
    auto all = udpAllocations_;
    for (auto& [_, a] : all) deleteAllocation(a);
    for (auto& [_, r] : reservations_) r.expiry.cancel();
    reservations_.clear();
  }

  // Entry points of the transports.
  void onStreamFrame(const std::shared_ptr<StreamConnection>& conn, std::span<const uint8_t> frame) {
    handle(Client{conn->remote, conn->local, conn}, frame);
  }
  // A stream allocation ends with its connection. The session calls this once, from its close(),
  // which keeps streamCount_ in balance with adopt().
  void onStreamClosed(const std::shared_ptr<StreamConnection>& conn) {
    if (conn->allocation) deleteAllocation(conn->allocation);
    --streamCount_;
  }
  const StreamLimits& limits() const { return limits_; }
  Logger& log() { return log_; }

private:
  // ---- transports ------------------------------------------------------------
  void waitUdp() {
    // Each wait covers one wake-up and is renewed after the reading. The captured pointer keeps
    // the core alive while the wait is pending; closing the socket ends the chain with an error.
    udp_.async_wait(udp::socket::wait_read, [self = shared_from_this()](auto ec) {
      if (ec || self->closing_) return;
      self->readUdp();
      self->waitUdp();
    });
  }

  // recvmmsg takes a burst of client datagrams in one system call, which is most of
  // the cost of a datagram where system calls are dear.
  void readUdp() {
    for (int round = 0; round < kReadBatch / kListenerBatch; ++round) {
      int n = recvmmsg(udp_.native_handle(), in_.msgs.data(), kListenerBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) {
        // Apart from an empty socket and closing, an error uses up one round and the loop goes on,
        // so one client's unreachable port does not end the reading.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && !closing_) continue;  // an ICMP error
        return;
      }
      for (int i = 0; i < n; ++i) {
        udp::endpoint from;
        // The kernel reports the length of the address it wrote. It is capped at what the endpoint
        // can hold before the copy.
        size_t len = std::min<size_t>(in_.msgs[i].msg_hdr.msg_namelen, from.capacity());
        std::memcpy(from.data(), &in_.addrs[i], len);
        from.resize(len);
        handle(Client{from, udpServer_, nullptr}, {in_.bufs[i].data(), in_.msgs[i].msg_len});
        // recvmmsg overwrote this field with the actual length. Without the reset, a slot that
        // last held an IPv4 address would offer too little room for an IPv6 one.
        in_.msgs[i].msg_hdr.msg_namelen = sizeof in_.addrs[i];
      }
      // A short batch means the queue was drained, which saves a call that would find nothing.
      if (n < kListenerBatch) return;
    }
  }

  void accept(StreamListener& l) {
    // The reference to the listener stays valid because listeners_ is filled in the constructor
    // and not resized afterwards.
    l.acceptor.async_accept([self = shared_from_this(), &l](auto ec, tcp::socket socket) {
      if (self->closing_ || ec == asio::error::operation_aborted) return;
      if (!ec) self->adopt(l, std::move(socket));
      self->accept(l);
    });
  }

  void adopt(StreamListener& l, tcp::socket socket);

  // Answers go back the way the request came: onto the connection's queue, or as one datagram from
  // the listening socket.
  void sendTo(const Client& c, Bytes bytes) {
    if (c.conn) {
      c.conn->write(std::move(bytes));
      return;
    }
    boost::system::error_code ec;
    udp_.send_to(asio::buffer(bytes), c.addr, 0, ec);  // a full buffer drops it, like the network
  }

  // ---- messages --------------------------------------------------------------
  void handle(const Client& c, std::span<const uint8_t> bytes) {
    // ChannelData has no STUN header, so it has to be told apart before parsing. What follows is
    // STUN or gets dropped without an answer.
    if (stun::looksLikeChannelData(bytes)) return onChannelData(c, bytes);
    auto parsed = stun::parse(bytes);
    if (!parsed) return;
    stun::Message& m = *parsed;
    // RFC 5389 section 15.4: attributes after MESSAGE-INTEGRITY, but FINGERPRINT, are ignored.
    for (size_t i = 0; i < m.attributes.size(); ++i) {
      if (m.attributes[i].type != stun::attr::MessageIntegrity) continue;
      // The offset is copied into the capture because erase_if moves the attributes about while
      // the predicate runs.
      std::erase_if(m.attributes, [&, mi = m.attributes[i].offset](const stun::Attribute& a) {
        return a.offset > mi && a.type != stun::attr::Fingerprint;
      });
      break;
    }
    if (!stun::checkFingerprint(m)) return;
    if (m.cls == stun::Class::Indication) return onIndication(c, m);
    // Responses are not expected by a server, so those classes are dropped.
    if (m.cls != stun::Class::Request) return;
    if (m.method == stun::method::Binding) return onBinding(c, m);
    // Send and Data exist only as indications; a request with such a method is answered with 400.
    if (!isTurnMethod(m.method)) return respondError(c, m, 400, nullptr);
    onTurnRequest(c, m);
  }

  static bool isTurnMethod(uint16_t method) {
    return method == stun::method::Allocate || method == stun::method::Refresh ||
           method == stun::method::CreatePermission || method == stun::method::ChannelBind;
  }

  // Lists what a 420 answer has to name. FINGERPRINT and SOFTWARE are passed over by name, as they
  // may come with any message.
  std::vector<uint16_t> unknownAttributes(const stun::Message& m) {
    std::vector<uint16_t> unknown;
    for (auto& a : m.attributes)
      if (!understood(a.type, m.method) && a.type != stun::attr::Fingerprint &&
          a.type != stun::attr::Software)
        unknown.push_back(a.type);
    return unknown;
  }

  // RFC 5389 section 10.1.2 / RFC 5766 section 4: Binding needs no credentials.
  void onBinding(const Client& c, const stun::Message& m) {
    if (auto unknown = unknownAttributes(m); !unknown.empty()) {
      return respond(c, m, stun::Class::Error, nullptr, [&](stun::Builder& b) {
        b.addErrorCode(420, reasonPhrase(420));
        b.addUnknownAttributes(unknown);
      });
    }
    respond(c, m, stun::Class::Success, nullptr, [&](stun::Builder& b) {
      b.addXorAddress(stun::attr::XorMappedAddress, {unmapped(c.addr.address()), c.addr.port()});
    });
  }

  // A connection carries its allocation itself; UDP clients are found by address and port, so a
  // client that changes its port has no allocation there.
  std::shared_ptr<Allocation> allocationOf(const Client& c) {
    if (c.conn) return c.conn->allocation;
    auto it = udpAllocations_.find(c.addr);
    return it == udpAllocations_.end() ? nullptr : it->second;
  }

  void onTurnRequest(const Client& c, const stun::Message& m) {
    // Looked up before authentication, since the key to check against depends on the allocation's
    // owner.
    auto alloc = allocationOf(c);
    auto key = authenticate(c, m, alloc.get());
    if (!key) return;
    // Unknown attributes are reported after authentication, so this answer can be signed with the
    // key.
    if (auto unknown = unknownAttributes(m); !unknown.empty()) {
      log_.debug(strprintf("unknown attribute 0x%04x in a request from %s", unknown[0],
                           endpointText(c.addr).c_str()));
      return respond(c, m, stun::Class::Error, &*key, [&](stun::Builder& b) {
        b.addErrorCode(420, reasonPhrase(420));
        b.addUnknownAttributes(unknown);
      });
    }
    if (m.method == stun::method::Allocate) return onAllocate(c, m, alloc, *key);
    // The remaining methods act on an existing allocation; without one the answer is 437.
    if (!alloc) return respondError(c, m, 437, &*key);
    switch (m.method) {
      case stun::method::Refresh: return onRefresh(c, m, alloc);
      case stun::method::CreatePermission: return onCreatePermission(c, m, alloc);
      case stun::method::ChannelBind: return onChannelBind(c, m, alloc);
    }
  }

  // RFC 5389 section 10.2.2, the long-term credential mechanism. Answers the failures
  // itself and returns the key that signs the responses.
  std::optional<Bytes> authenticate(const Client& c, const stun::Message& m, Allocation* alloc) {
    // The usual first request has no integrity. The 401 gives the client the realm and nonce it
    // needs for its second try.
    if (!m.find(stun::attr::MessageIntegrity)) {
      challenge(c, m, 401);
      return std::nullopt;
    }
    auto text = [&](uint16_t type) -> std::optional<std::string> {
      auto a = m.find(type);
      return a ? stun::decodeString(*a) : std::nullopt;
    };
    auto username = text(stun::attr::Username);
    auto realm = text(stun::attr::Realm);
    auto nonce = text(stun::attr::Nonce);
    if (!username || !realm || !nonce) {
      respondError(c, m, 400, nullptr);
      return std::nullopt;
    }
    // Checked before the realm and the key, so a client with an old nonce learns that from 438 and
    // can retry with the fresh one the answer carries.
    if (!nonceValid(*nonce, c.addr.address())) {
      challenge(c, m, 438);
      return std::nullopt;
    }
    if (*realm != realm_) {
      challenge(c, m, 401);
      return std::nullopt;
    }
    std::optional<Bytes> key;
    // Allocate always asks the handler, even when an allocation exists. So does a request without
    // an allocation, which then gets its 437 signed.
    if (alloc && m.method != stun::method::Allocate) {
      // RFC 8656 section 7.3: the allocation's user owns it. Its credential may have
      // expired meanwhile; a browser keeps refreshing with it, so it stays valid here.
      if (*username != alloc->username) {
        respondError(c, m, 441, nullptr);
        return std::nullopt;
      }
      key = alloc->key;
    } else {
      key = auth_(*username, *realm, endpointText(c.addr));
    }
    // An unknown user and a wrong password get the same 401, so the answer does not tell which it
    // was.
    if (!key || !stun::checkIntegrity(m, *key)) {
      challenge(c, m, 401);
      return std::nullopt;
    }
    return key;
  }

  // An unsigned error with a realm and a new nonce, the form from which a client can retry.
  void challenge(const Client& c, const stun::Message& m, int code) {
    respond(c, m, stun::Class::Error, nullptr, [&](stun::Builder& b) {
      b.addErrorCode(code, reasonPhrase(code));
      b.addString(stun::attr::Realm, realm_);
      b.addString(stun::attr::Nonce, makeNonce(c.addr.address()));
    });
  }

  // A stateless nonce: its issue time and a MAC over that time and the client's address.
  std::string makeNonce(const ip::address& addr, Clock::time_point now = Clock::now()) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // Sixteen hex digits with leading zeros. The fixed width lets nonceValid cut the stamp off
    // again: 600 seconds becomes 0000000000000258.
    std::string stamp = strprintf("%016llx", static_cast<unsigned long long>(seconds));
    // The port is left out, so a nonce holds for other sockets on the same client address.
    auto mac = hmacSha1(nonceKey_, asBytes(stamp + unmapped(addr).to_string()));
    // 8 bytes of the MAC give 16 digits, which with the stamp makes the 32 characters nonceValid
    // expects.
    return stamp + hex(std::span(mac).first(8));
  }

  // Recomputes the nonce from its own time stamp instead of keeping a list of issued ones. The
  // length test comes first so that the cut at 16 is meaningful.
  bool nonceValid(const std::string& nonce, const ip::address& addr) {
    if (nonce.size() != 32) return false;
    unsigned long long seconds = 0;
    if (std::sscanf(nonce.substr(0, 16).c_str(), "%16llx", &seconds) != 1) return false;
    Clock::time_point issued{std::chrono::seconds(seconds)};
    auto now = Clock::now();
    // The clock is steady, so a stamp ahead of now cannot be one this server issued. One older
    // than 3600 seconds is stale.
    if (issued > now || now - issued > kNonceLifetime) return false;
    // Comparing the whole text covers the stamp as well, so an altered time or a different address
    // fails.
    return makeNonce(addr, issued) == nonce;
  }

  template <class Fill>
  void respond(const Client& c, const stun::Message& m, stun::Class cls, const Bytes* key, Fill fill) {
    stun::Builder b(m.method, cls, m.id);
    // The order is fixed: integrity covers the attributes before it, and the fingerprint comes
    // last. The fingerprint is added when the request had one.
    fill(b);
    if (key) b.addIntegrity(*key);
    if (m.find(stun::attr::Fingerprint)) b.addFingerprint();
    sendTo(c, b.take());
  }

  void respondError(const Client& c, const stun::Message& m, int code, const Bytes* key) {
    respond(c, m, stun::Class::Error, key, [&](stun::Builder& b) { b.addErrorCode(code, reasonPhrase(code)); });
  }

  // No usable LIFETIME gives 600 seconds, and 7200 is cut to 3600. Zero is passed through, which
  // Refresh takes as a deletion.
  static std::chrono::seconds requestedLifetime(const stun::Message& m) {
    auto a = m.find(stun::attr::Lifetime);
    auto v = a ? stun::decodeUint32(*a) : std::nullopt;
    if (!v) return kDefaultLifetime;
    return std::min(std::chrono::seconds(*v), kMaxLifetime);
  }

  // RFC 5766 section 6.2.
  void onAllocate(const Client& c, const stun::Message& m, std::shared_ptr<Allocation> existing,
                  const Bytes& key) {
    if (existing) {
      // The same transaction id means the answer was lost on the way, so the stored one is sent
      // again and no second relay is opened. Another id is a new Allocate on an address already in
      // use, hence 437.
      if (existing->allocateId == m.id) return sendTo(c, existing->allocateResponse);
      return respondError(c, m, 437, &key);
    }
    auto transport = m.find(stun::attr::RequestedTransport);
    if (!transport || transport->value.size() != 4) return respondError(c, m, 400, &key);
    if (transport->value[0] != kProtocolUdp) return respondError(c, m, 442, &key);
    if (auto family = m.find(stun::attr::RequestedAddressFamily)) {
      if (family->value.size() != 4) return respondError(c, m, 400, &key);
      bool wantV4 = family->value[0] == 0x01;
      bool wantV6 = family->value[0] == 0x02;
      if (!wantV4 && !wantV6) return respondError(c, m, 440, &key);
      // The relay has a single public address, so the family asked for must be the one it has.
      if (wantV4 != unmapped(relays_.publicIP).is_v4()) return respondError(c, m, 440, &key);
    }
    // No family asked for means IPv4 (RFC 8656 section 7.2), but browsers never ask:
    // a relay that only has IPv6 hands out IPv6 rather than refusing them all.
    std::string username = *stun::decodeString(*m.find(stun::attr::Username));
    std::string clientText = endpointText(c.addr);
    // Asked before a port is opened, so a client over its quota does not use up a relay port.
    if (quota_ && !quota_(username, realm_, clientText)) return respondError(c, m, 486, &key);
    auto relay = relayFor(m);
    if (!relay) {
      // invalid_argument marks malformed attributes, the client's mistake. Other failures, such as
      // no free port or an unknown token, are answered with 508.
      if (relay.error().code == std::errc::invalid_argument) return respondError(c, m, 400, &key);
      log_.warn("allocation failed src=" + clientText + ": " + relay.error().message);
      return respondError(c, m, 508, &key);
    }
    std::optional<uint64_t> token;
    if (relay->next) token = reserve(std::move(*relay->next), relay->relayed);
    // Set while the local socket is still at hand; the next statement moves it into the
    // allocation.
    if (m.find(stun::attr::DontFragment)) setDontFragment(relay->socket);
    auto alloc = std::make_shared<Allocation>(*io_, std::move(relay->socket), relay->relayed);
    alloc->client = c.addr;
    alloc->server = c.server;
    alloc->conn = c.conn;
    alloc->stream = c.conn != nullptr;
    alloc->username = username;
    alloc->realm = realm_;
    alloc->key = key;
    alloc->allocateId = m.id;
    // Allocate has a floor that Refresh lacks: a request for 60 or 0 seconds gets 600, 1200 stays
    // 1200, and 7200 has already been cut to 3600.
    auto lifetime = std::max(requestedLifetime(m), kDefaultLifetime);
    stun::Builder b(m.method, stun::Class::Success, m.id);
    b.addXorAddress(stun::attr::XorRelayedAddress, {alloc->relayed.address(), alloc->relayed.port()});
    b.addUint32(stun::attr::Lifetime, static_cast<uint32_t>(lifetime.count()));
    b.addXorAddress(stun::attr::XorMappedAddress, {unmapped(c.addr.address()), c.addr.port()});
    if (token) {
      uint8_t bytes[8];
      // Highest byte first, the order in which relayFor puts the token together again.
      for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(*token >> (56 - 8 * i));
      b.add(stun::attr::ReservationToken, bytes);
    }
    b.addIntegrity(key);
    if (m.find(stun::attr::Fingerprint)) b.addFingerprint();
    // Kept before it is sent, so a retransmitted Allocate gets the same bytes, including the
    // reservation token.
    alloc->allocateResponse = b.take();
    // The allocation is registered before its relay is read, so that deleteAllocation finds it in
    // the place it clears.
    if (c.conn) c.conn->allocation = alloc;
    else udpAllocations_[c.addr] = alloc;
    armExpiry(alloc, lifetime);
    waitRelay(alloc);
    sendTo(c, alloc->allocateResponse);
    if (onCreated_)
      onCreated_(clientText, endpointText(c.server), c.protocol(), username, realm_,
                 endpointText(alloc->relayed), 0);
  }

  // The relay socket of an Allocate: a reserved one named by RESERVATION-TOKEN, or a
  // fresh port, even when EVEN-PORT asks for it, with the next one reserved when its
  // R bit is set (RFC 5766 sections 6.2 and 14.6).
  Result<RelayAddressGenerator::Relay> relayFor(const stun::Message& m) {
    auto token = m.find(stun::attr::ReservationToken);
    auto even = m.find(stun::attr::EvenPort);
    if (token) {
      // A token names a port already chosen, so it cannot be combined with EVEN-PORT.
      if (even || token->value.size() != 8) return badRequest();
      uint64_t id = 0;
      for (uint8_t b : token->value) id = id << 8 | b;
      auto it = reservations_.find(id);
      if (it == reservations_.end()) return fail("unknown reservation token");
      // The socket was bound when the pair was allocated, so it is moved over as it is. A token
      // works once, because its entry is erased below.
      RelayAddressGenerator::Relay relay{std::move(it->second.socket), it->second.relayed, std::nullopt};
      it->second.expiry.cancel();
      reservations_.erase(it);
      return relay;
    }
    if (even && even->value.size() != 1) return badRequest();
    // The top bit of the byte is the R bit. 0x80 asks for the neighbour, 0x00 just for an even
    // port.
    bool reserveNext = even && (even->value[0] & 0x80) && reservations_.size() < kMaxReservations;
    return relays_.allocate(*io_, even != nullptr, reserveNext);
  }

  // RFC 5766 section 14.8: datagrams to peers go out with the DF bit set.
  static void setDontFragment(udp::socket& socket) {
    int on = IP_PMTUDISC_DO;
    int fd = socket.native_handle();
    // The option level differs by family, so the bound address decides which one applies.
    if (socket.local_endpoint().address().is_v4()) setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &on, sizeof on);
    else setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &on, sizeof on);
  }

  // The error code is what onAllocate tests to answer 400 rather than 508.
  static tl::unexpected<Error> badRequest() {
    return fail("malformed EVEN-PORT or RESERVATION-TOKEN", std::make_error_code(std::errc::invalid_argument));
  }

  // Holds the socket of the neighbouring port under a random token. The relayed address is the
  // first one with port + 1, the port allocate() bound for it.
  uint64_t reserve(udp::socket socket, const udp::endpoint& relayed) {
    uint64_t id = 0;
    auto bytes = randomBytes(8);
    for (uint8_t b : bytes ? *bytes : Bytes(8, 1)) id = id << 8 | b;
    auto [it, _] = reservations_.try_emplace(id, std::move(socket),
                                             udp::endpoint(relayed.address(), relayed.port() + 1), *io_);
    it->second.expiry.expires_after(kReservationLifetime);
    // Expiry erases the entry, which closes the socket and frees the port. When the token is
    // redeemed, the timer is cancelled and the handler sees an error.
    it->second.expiry.async_wait([self = shared_from_this(), id](auto ec) {
      if (!ec) self->reservations_.erase(id);
    });
    return id;
  }

  // RFC 5766 section 7.2; a lifetime of 0 deletes the allocation.
  void onRefresh(const Client& c, const stun::Message& m, const std::shared_ptr<Allocation>& alloc) {
    auto lifetime = requestedLifetime(m);
    // Unlike Allocate there is no floor here, so 60 seconds is granted as 60. The reply below can
    // still use the key of a deleted allocation, because the caller holds a pointer to it.
    if (lifetime.count() == 0) deleteAllocation(alloc);
    else armExpiry(alloc, lifetime);
    respond(c, m, stun::Class::Success, &alloc->key, [&](stun::Builder& b) {
      b.addUint32(stun::attr::Lifetime, static_cast<uint32_t>(lifetime.count()));
    });
  }

  // The peer addresses of a request, or the error code that refuses it.
  int checkPeer(const stun::Message& m, const stun::Attribute& a, stun::Address& out) {
    auto peer = stun::decodeXorAddress(a, m.id);
    if (!peer) return 400;
    if (!sameFamily(peer->ip, relays_.publicIP)) return 443;
    peer->ip = unmapped(peer->ip);
    if (!peerAllowed(peer->ip, allowLoopback_)) return 403;
    out = *peer;
    return 0;
  }

  // RFC 5766 section 9.2: all peers are checked before any permission is installed.
  void onCreatePermission(const Client& c, const stun::Message& m, const std::shared_ptr<Allocation>& alloc) {
    std::vector<ip::address> peers;
    for (auto& a : m.attributes) {
      if (a.type != stun::attr::XorPeerAddress) continue;
      stun::Address peer;
      // Leaving here installs nothing, even if earlier peers in the same request were acceptable.
      if (int code = checkPeer(m, a, peer)) return respondError(c, m, code, &alloc->key);
      peers.push_back(peer.ip);
    }
    if (peers.empty()) return respondError(c, m, 400, &alloc->key);
    auto now = Clock::now();
    // Lapsed entries go first, so they do not count towards the limit.
    alloc->prunePermissions(now);
    size_t fresh = 0;
    // Counts only peers not yet in the map. At 1024 entries a request that renews existing peers
    // still succeeds, while a single new one is refused.
    for (auto& p : peers) fresh += !alloc->permissions.count(p);
    if (alloc->permissions.size() + fresh > kMaxPermissions)
      return respondError(c, m, 508, &alloc->key);
    for (auto& p : peers) alloc->permissions[p] = now + kPermissionLifetime;
    respond(c, m, stun::Class::Success, &alloc->key, [](stun::Builder&) {});
  }

  // RFC 5766 section 11.2; the binding also installs or refreshes the permission.
  void onChannelBind(const Client& c, const stun::Message& m, const std::shared_ptr<Allocation>& alloc) {
    auto number = m.find(stun::attr::ChannelNumber);
    auto peerAttr = m.find(stun::attr::XorPeerAddress);
    if (!number || number->value.size() != 4 || !peerAttr) return respondError(c, m, 400, &alloc->key);
    // The number is in the first two bytes, high byte first: 0x40 0x01 gives 0x4001. The other two
    // bytes are not looked at.
    uint16_t channel = static_cast<uint16_t>(number->value[0] << 8 | number->value[1]);
    if (!stun::isChannelNumber(channel)) return respondError(c, m, 400, &alloc->key);
    stun::Address peer;
    if (int code = checkPeer(m, *peerAttr, peer)) return respondError(c, m, code, &alloc->key);
    udp::endpoint peerEndpoint(peer.ip, peer.port);
    auto now = Clock::now();
    auto bound = alloc->channels.find(channel);
    auto byPeer = alloc->channelByPeer.find(peerEndpoint);
    // Channels and peers pair one to one. With 0x4000 bound to A, binding 0x4000 to A again
    // refreshes it, while 0x4000 to B or 0x4001 to A is refused with 400.
    bool channelTaken = bound != alloc->channels.end() && bound->second.peer != peerEndpoint;
    bool peerTaken = byPeer != alloc->channelByPeer.end() && byPeer->second != channel;
    if (channelTaken || peerTaken) return respondError(c, m, 400, &alloc->key);
    // A peer already in the map needs no new room, so the limit matters only for a new one. It is
    // checked before either channel map changes.
    if (!alloc->permissions.count(peer.ip)) {
      alloc->prunePermissions(now);
      if (alloc->permissions.size() >= kMaxPermissions) return respondError(c, m, 508, &alloc->key);
    }
    alloc->channels[channel] = {peerEndpoint, now + kChannelLifetime};
    alloc->channelByPeer[peerEndpoint] = channel;
    alloc->permissions[peer.ip] = now + kPermissionLifetime;
    respond(c, m, stun::Class::Success, &alloc->key, [](stun::Builder&) {});
  }

  // RFC 5766 section 10.2: Send indications carry data to a permitted peer.
  void onIndication(const Client& c, const stun::Message& m) {
    // Indications have no answer, so each failure below just drops the data.
    if (m.method != stun::method::Send) return;
    if (!unknownAttributes(m).empty()) return;
    auto alloc = allocationOf(c);
    auto peerAttr = m.find(stun::attr::XorPeerAddress);
    auto data = m.find(stun::attr::Data);
    if (!alloc || !peerAttr || !data) return;
    auto peer = stun::decodeXorAddress(*peerAttr, m.id);
    if (!peer) return;
    ip::address peerIp = unmapped(peer->ip);
    // Send indications carry no credentials here; the client's address and the permission decide.
    if (!alloc->permitted(peerIp, Clock::now())) return;
    boost::system::error_code ec;
    alloc->relay.send_to(asio::buffer(data->value.data(), data->value.size()),
                         udp::endpoint(peerIp, peer->port), 0, ec);
  }

  // RFC 5766 section 11.6.
  void onChannelData(const Client& c, std::span<const uint8_t> bytes) {
    auto frame = stun::parseChannelData(bytes);
    auto alloc = allocationOf(c);
    if (!frame || !alloc) return;
    auto it = alloc->channels.find(frame->channel);
    auto now = Clock::now();
    // Both the binding and the permission must be current: 400 seconds after a bind with no
    // renewal, the channel still stands but the 300-second permission has lapsed.
    if (it == alloc->channels.end() || it->second.expires <= now) return;
    if (!alloc->permitted(it->second.peer.address(), now)) return;
    boost::system::error_code ec;
    alloc->relay.send_to(asio::buffer(frame->data.data(), frame->data.size()), it->second.peer, 0, ec);
  }

  // ---- allocations -----------------------------------------------------------
  void armExpiry(const std::shared_ptr<Allocation>& alloc, std::chrono::seconds lifetime) {
    // Setting a new time cancels a wait still pending, whose handler then returns on its error.
    // That is how Refresh extends the lifetime.
    alloc->expiry.expires_after(lifetime);
    // Weak, so a timer that belongs to the allocation does not keep it alive.
    alloc->expiry.async_wait([self = shared_from_this(), weak = std::weak_ptr(alloc)](auto ec) {
      if (ec) return;
      if (auto a = weak.lock()) self->deleteAllocation(a);
    });
  }

  void waitRelay(const std::shared_ptr<Allocation>& alloc) {
    // The pending wait owns the allocation, so the socket outlives its own operation. Closing the
    // socket in deleteAllocation completes the wait and lets go of it.
    alloc->relay.async_wait(udp::socket::wait_read, [self = shared_from_this(), alloc](auto ec) {
      if (ec || !alloc->alive) return;
      if (self->readRelay(alloc)) self->waitRelay(alloc);
    });
  }

  // Peer datagrams go to the client as ChannelData when a channel is bound, else as
  // Data indications (RFC 5766 section 10.3). False when the relay socket failed.
  bool readRelay(const std::shared_ptr<Allocation>& alloc) {
    // After 64 datagrams the loop returns true and waits again, so a busy peer does not starve
    // other sockets.
    for (int i = 0; i < kReadBatch; ++i) {
      udp::endpoint peer;
      boost::system::error_code ec;
      size_t n = alloc->relay.receive_from(asio::buffer(buf_), peer, 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
      // One unreachable peer says nothing about the others, so the relay stays open.
      if (ec == asio::error::connection_refused) continue;
      if (ec) {
        log_.warn("relay socket failed relay=" + endpointText(alloc->relayed) + ": " + ec.message());
        deleteAllocation(alloc);
        return false;
      }
      relayToClient(*alloc, peer, {buf_.data(), n});
      if (!alloc->alive) return false;
    }
    return true;
  }

  void relayToClient(Allocation& alloc, const udp::endpoint& peer, std::span<const uint8_t> data) {
    auto now = Clock::now();
    // Datagrams from peers without a current permission are dropped before anything is sent to the
    // client.
    if (!alloc.permitted(peer.address(), now)) return;
    Client c{alloc.client, alloc.server, alloc.conn.lock()};
    // Without this test a lost connection would leave c.conn null, and sendTo would send the frame
    // as a UDP datagram to a TCP client's address.
    if (alloc.stream && !c.conn) return;
    auto bound = alloc.channelByPeer.find(peer);
    // A lapsed channel falls through to a Data indication. A current one returns even if the
    // encoder gave back an empty frame.
    if (bound != alloc.channelByPeer.end()) {
      auto ch = alloc.channels.find(bound->second);
      if (ch != alloc.channels.end() && ch->second.expires > now) {
        Bytes frame = stun::encodeChannelData(bound->second, data, alloc.stream);
        if (!frame.empty()) sendTo(c, std::move(frame));
        return;
      }
    }
    stun::Builder b(stun::method::Data, stun::Class::Indication, stun::newTransactionId());
    b.addXorAddress(stun::attr::XorPeerAddress, {peer.address(), peer.port()});
    b.add(stun::attr::Data, data);
    if (b.ok()) sendTo(c, b.take());  // a datagram too large for a Data indication is dropped
  }

  // By value: the caller's pointer may be the very one this resets.
  void deleteAllocation(std::shared_ptr<Allocation> alloc) {
    // Expiry, Refresh, a failed relay, a closed connection and shutdown all end here. The flag
    // makes the second arrival harmless, so onDeleted_ is called once per allocation.
    if (!alloc->alive) return;
    alloc->alive = false;
    boost::system::error_code ec;
    // Closing frees the port and aborts the pending wait that still holds the allocation.
    alloc->relay.close(ec);
    alloc->expiry.cancel();
    if (alloc->stream) {
      if (auto conn = alloc->conn.lock(); conn && conn->allocation == alloc) conn->allocation.reset();
    } else {
      udpAllocations_.erase(alloc->client);
    }
    if (onDeleted_)
      onDeleted_(endpointText(alloc->client), endpointText(alloc->server), alloc->protocol(),
                 alloc->username, alloc->realm);
  }

  // Declared first and so destroyed last: the sockets and timers below must go before the
  // io_context they belong to.
  std::shared_ptr<asio::io_context> io_;
  udp::socket udp_;
  udp::endpoint udpServer_;
  std::vector<StreamListener> listeners_;
  RelayAddressGenerator relays_;
  std::string realm_;
  AuthHandler auth_;
  QuotaHandler quota_;
  AllocationCreatedHandler onCreated_;
  AllocationDeletedHandler onDeleted_;
  Logger log_;
  bool allowLoopback_;
  StreamLimits limits_;
  Bytes nonceKey_;
  bool closing_ = false;
  // One buffer serves all relay sockets. Each datagram is copied into its own frame before the
  // next receive overwrites it.
  std::array<uint8_t, 65536> buf_{};
  // Buffers of one recvmmsg call on the listening socket.
  struct ListenerBatch {
    // Wires each message header to its own buffer and address slot once, for reuse by each call.
    // The headers point into this object, so it must not be copied or moved.
    ListenerBatch() : bufs(kListenerBatch, Bytes(65536)) {
      for (int i = 0; i < kListenerBatch; ++i) {
        iovs[i] = {bufs[i].data(), bufs[i].size()};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_name = &addrs[i];
        msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
    }
    std::vector<Bytes> bufs;
    std::array<iovec, kListenerBatch> iovs{};
    std::array<sockaddr_storage, kListenerBatch> addrs{};
    std::array<mmsghdr, kListenerBatch> msgs{};
  };
  ListenerBatch in_;
  std::map<udp::endpoint, std::shared_ptr<Allocation>> udpAllocations_;
  struct Reservation {
    Reservation(udp::socket s, udp::endpoint r, asio::io_context& io)
        : socket(std::move(s)), relayed(r), expiry(io) {}
    udp::socket socket;
    udp::endpoint relayed;
    asio::steady_timer expiry;
  };
  // Ports held for a later Allocate, by token. Erasing an entry closes its socket.
  std::map<uint64_t, Reservation> reservations_;
  // Weak pointers, kept so shutdown can reach the sessions; a session lives through its own
  // pending handlers.
  std::vector<std::weak_ptr<StreamConnection>> connections_;
  size_t streamCount_ = 0;

  friend class Server;
};

namespace {

// One client connection over plain TCP or TLS: cuts the input into frames for the core and queues
// the output. Its handlers hold a shared pointer, so it lasts until close() aborts them.
template <class Stream>
class StreamSession : public StreamConnection {
public:
  StreamSession(std::shared_ptr<ServerCore> core, Stream stream)
      : core_(std::move(core)), stream_(std::move(stream)),
        timer_(stream_.get_executor()), in_(kStreamBufferStart) {}

  // Must follow construction, since the handlers need the owning shared_ptr, and also the setting
  // of remote and local, which each frame's Client copies.
  void start() {
    armIdle(core_->limits().idleTimeout);
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      read();
    } else {
      armIdle(core_->limits().handshakeTimeout);  // a client that stalls mid-handshake is cut off
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = self()](auto ec) {
                                if (ec) return self->close();
                                self->armIdle(self->core_->limits().idleTimeout);
                                self->read();
                              });
    }
  }

  void write(Bytes frame) override {
    // Also true after close(), so late answers to a gone client are discarded.
    if (closed_ || queued_ + frame.size() > kMaxStreamQueue) return;  // slow reader: drop, as UDP would
    queued_ += frame.size();
    out_.push_back(std::move(frame));
    // One write runs at a time; a frame queued meanwhile is picked up when the current one
    // finishes.
    if (!writing_) flush();
  }

  // Several handlers may report the same end, so closed_ makes the later calls do nothing. Closing
  // the socket aborts the pending read and write.
  void close() override {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    timer_.cancel();
    lowest().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close(ec);
    core_->onStreamClosed(shared_from_this());
  }

private:
  std::shared_ptr<StreamSession> self() {
    return std::static_pointer_cast<StreamSession>(shared_from_this());
  }
  tcp::socket::lowest_layer_type& lowest() { return stream_.lowest_layer(); }

  // Replaces the previous deadline, as setting the time cancels a pending wait. Each read
  // therefore starts the idle period over.
  void armIdle(std::chrono::milliseconds after) {
    timer_.expires_after(after);
    timer_.async_wait([self = self()](auto ec) {
      if (ec || self->closed_) return;
      // A connection that carries an allocation lives as long as the allocation.
      if (self->allocation) return self->armIdle(self->core_->limits().idleTimeout);
      self->close();
    });
  }

  void read() {
    // The buffer is full and still holds no complete frame. It doubles from 4096 to 65536, then
    // goes to 65542; without growth the next read would have no room.
    if (have_ == in_.size()) {
      if (in_.size() >= kMaxStreamFrame) return close();  // no frame fits: not a TURN client
      in_.resize(std::min(in_.size() * 2, kMaxStreamFrame));
    }
    stream_.async_read_some(asio::buffer(in_.data() + have_, in_.size() - have_),
                            [self = self()](auto ec, size_t n) {
                              if (ec || self->closed_) return self->close();
                              self->have_ += n;
                              self->armIdle(self->core_->limits().idleTimeout);
                              if (self->consumeFrames()) self->read();
                            });
  }

  // RFC 5766 section 11.5: messages and padded ChannelData back to back on the stream.
  bool consumeFrames() {
    // Handles the complete frames and keeps the rest. With 100 bytes buffered, a first frame of 36
    // and a second of 80, one frame is delivered and the other 64 bytes move to the front.
    size_t used = 0;
    while (!closed_) {
      std::span<const uint8_t> rest(in_.data() + used, have_ - used);
      auto len = stun::streamFrameLength(rest);
      // The bytes cannot start a frame. A stream offers no way to find the next boundary, so the
      // connection ends.
      if (!len) {
        close();
        return false;
      }
      // More input is needed, either to know the length or to complete the frame.
      if (*len == 0 || *len > rest.size()) break;
      core_->onStreamFrame(shared_from_this(), rest.first(*len));
      used += *len;
    }
    if (closed_) return false;
    std::memmove(in_.data(), in_.data() + used, have_ - used);
    have_ -= used;
    return true;
  }

  void flush() {
    writing_ = true;
    // The frame stays at the front of the queue while it is written, because the operation refers
    // to its bytes. Appending to a deque leaves that element in place.
    asio::async_write(stream_, asio::buffer(out_.front()), [self = self()](auto ec, size_t) {
      // The size is taken off before the pop, while the frame still exists. This gives write() its
      // room back.
      self->queued_ -= self->out_.front().size();
      self->out_.pop_front();
      if (ec) return self->close();
      if (self->out_.empty()) self->writing_ = false;
      else self->flush();
    });
  }

  std::shared_ptr<ServerCore> core_;
  Stream stream_;
  asio::steady_timer timer_;
  Bytes in_;
  size_t have_ = 0;
  std::deque<Bytes> out_;
  size_t queued_ = 0;
  bool writing_ = false;
  bool closed_ = false;
};

// Lets stream clients use the same address type as UDP ones in Client and Allocation.
udp::endpoint asUdp(const tcp::endpoint& e) { return {e.address(), e.port()}; }

}  // namespace

// Turns an accepted socket into a session, or closes it when the connection limit is reached. It
// is defined here because it needs the session template above.
void ServerCore::adopt(StreamListener& l, tcp::socket socket) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  auto local = socket.local_endpoint(ec);
  if (ec || streamCount_ >= limits_.maxConnections) {
    log_.warn("stream connection refused: " + (ec ? ec.message() : std::string("too many connections")));
    socket.close(ec);
    return;
  }
  // Relayed data is often small and timely, so frames go out without waiting to be merged.
  socket.set_option(tcp::no_delay(true), ec);
  std::shared_ptr<StreamConnection> conn;
  if (l.tls) {
    auto s = std::make_shared<StreamSession<asio::ssl::stream<tcp::socket>>>(
        shared_from_this(), asio::ssl::stream<tcp::socket>(std::move(socket), *l.tls));
    conn = s;
    s->remote = asUdp(remote);
    s->local = asUdp(local);
    s->start();
  } else {
    auto s = std::make_shared<StreamSession<tcp::socket>>(shared_from_this(), std::move(socket));
    conn = s;
    s->remote = asUdp(remote);
    s->local = asUdp(local);
    s->start();
  }
  // Counted after the start, which is in time because asynchronous operations do not run their
  // handlers inside the call that begins them. Refused connections are not counted.
  ++streamCount_;
  // Drops the entries of finished sessions, so the list does not grow with each connection ever
  // made.
  std::erase_if(connections_, [](auto& w) { return w.expired(); });
  connections_.push_back(conn);
}

// ---- Server -------------------------------------------------------------------

Server::Server(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {}

// Makes sure the thread is joined; destroying a joinable std::thread would end the process.
Server::~Server() { (void)close(); }

// Checks the configuration, then sets up the core and starts its thread. The waits are begun
// before the thread runs, so the setup needs no lock and run() has work from the start.
Result<std::unique_ptr<Server>> Server::start(ServerConfig config) {
  if (!config.io || !config.udp || !config.udp->is_open()) return fail("a bound UDP socket is required");
  if (config.listeners.size() > 2) return fail("at most two stream listeners are supported");
  if (!config.auth) return fail("an authentication handler is required");
  // Copied out first, as config is moved away on the next line.
  auto io = config.io;
  auto core = std::make_shared<ServerCore>(std::move(config));
  core->start();
  std::unique_ptr<Server> server(new Server(core));
  server->thread_ = std::thread([io] { io->run(); });
  return server;
}

// A second call returns at once. It must not be called from a handler, since the io thread would
// have to join itself.
Result<> Server::close() {
  if (closed_) return {};
  closed_ = true;
  auto io = core_->io_;
  // Sockets and maps belong to the io thread, so the shutdown is posted there instead of being run
  // by the caller.
  asio::post(*io, [core = core_, io] {
    core->shutdown();
    io->stop();
  });
  if (thread_.joinable()) thread_.join();
  // The aborted operations' handlers still hold sessions and allocations; run them
  // here so everything is released before the io_context goes.
  io->restart();
  // Runs what is ready without blocking, on the calling thread; the io thread has already been
  // joined.
  io->poll();
  core_.reset();
  return {};
}

}  // namespace turn
