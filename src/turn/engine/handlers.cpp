// The relay's answers to STUN and TURN messages, one function per section of
// RFC 5389 and RFC 5766 (with the RFC 8656 and RFC 6156 clarifications).
#include <algorithm>

#include "common/hostport.h"
#include "common/text.h"
#include "turn/engine/dont_fragment.h"
#include "turn/engine/peer_policy.h"
#include "turn/engine/server_core.h"
#include "turn/proto/attributes.h"
#include "turn/proto/error_codes.h"

namespace turn {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using udp = ip::udp;

namespace {

bool sameFamily(const ip::address& a, const ip::address& b) { return unmapIPv4(a).is_v4() == unmapIPv4(b).is_v4(); }

// The attributes a request may carry that this relay understands. Anything else
// below 0x8000 is answered with 420 (RFC 5389 section 7.3.1), which is how
// DONT-FRAGMENT, EVEN-PORT and RESERVATION-TOKEN are refused outside the requests
// that may carry them.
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
    case stun::attr::EvenPort:
    case stun::attr::ReservationToken:
      return method == stun::method::Allocate;
    default:
      return !stun::attr::comprehensionRequired(type);
  }
}

bool isTurnMethod(uint16_t method) {
  return method == stun::method::Allocate || method == stun::method::Refresh ||
         method == stun::method::CreatePermission || method == stun::method::ChannelBind;
}

// RFC 5389 section 15.4: attributes after MESSAGE-INTEGRITY, but FINGERPRINT, are
// not covered by it and are ignored.
void dropUnprotected(stun::Message& m) {
  auto mi = std::find_if(m.attributes.begin(), m.attributes.end(),
                         [](const stun::Attribute& a) { return a.type == stun::attr::MessageIntegrity; });
  if (mi == m.attributes.end()) return;
  std::erase_if(m.attributes, [offset = mi->offset](const stun::Attribute& a) {
    return a.offset > offset && a.type != stun::attr::Fingerprint;
  });
}

tl::unexpected<Error> badRequest() {
  return fail("malformed EVEN-PORT or RESERVATION-TOKEN", std::make_error_code(std::errc::invalid_argument));
}

}  // namespace

void ServerCore::handle(const Client& c, std::span<const uint8_t> bytes) {
  if (stun::looksLikeChannelData(bytes)) return onChannelData(c, bytes);
  auto parsed = stun::parse(bytes);
  if (!parsed) return;
  stun::Message& m = *parsed;
  dropUnprotected(m);
  if (!stun::checkFingerprint(m)) return;  // RFC 5389 section 7.3: silently discarded
  if (m.cls == stun::Class::Indication) return onSendIndication(c, m);
  if (m.cls != stun::Class::Request) return;
  if (m.method == stun::method::Binding) return onBinding(c, m);
  if (!isTurnMethod(m.method)) return respondError(c, m, error::BadRequest, nullptr);
  onTurnRequest(c, m);
}

std::vector<uint16_t> ServerCore::unknownAttributes(const stun::Message& m) const {
  std::vector<uint16_t> unknown;
  for (auto& a : m.attributes)
    if (!understood(a.type, m.method) && a.type != stun::attr::Fingerprint && a.type != stun::attr::Software)
      unknown.push_back(a.type);
  return unknown;
}

// RFC 5389 section 10.1.2 / RFC 5766 section 4: Binding needs no credentials.
void ServerCore::onBinding(const Client& c, const stun::Message& m) {
  if (auto unknown = unknownAttributes(m); !unknown.empty()) {
    return respond(c, m, stun::Class::Error, nullptr, [&](stun::Builder& b) {
      b.addErrorCode(error::UnknownAttribute, error::reasonPhrase(error::UnknownAttribute));
      b.addUnknownAttributes(unknown);
    });
  }
  respond(c, m, stun::Class::Success, nullptr, [&](stun::Builder& b) {
    b.addXorAddress(stun::attr::XorMappedAddress, {unmapIPv4(c.addr.address()), c.addr.port()});
  });
}

// RFC 5766 section 4: every TURN request is authenticated, then dispatched.
void ServerCore::onTurnRequest(const Client& c, const stun::Message& m) {
  auto alloc = allocationOf(c);
  auto key = authenticate(c, m, alloc.get());
  if (!key) return;
  if (auto unknown = unknownAttributes(m); !unknown.empty()) {
    log_.debug(strprintf("unknown attribute 0x%04x in a request from %s", unknown[0],
                         joinHostPort(c.addr.address(), c.addr.port()).c_str()));
    return respond(c, m, stun::Class::Error, &*key, [&](stun::Builder& b) {
      b.addErrorCode(error::UnknownAttribute, error::reasonPhrase(error::UnknownAttribute));
      b.addUnknownAttributes(unknown);
    });
  }
  if (m.method == stun::method::Allocate) return onAllocate(c, m, alloc, *key);
  if (!alloc) return respondError(c, m, error::AllocationMismatch, &*key);
  switch (m.method) {
    case stun::method::Refresh: return onRefresh(c, m, alloc);
    case stun::method::CreatePermission: return onCreatePermission(c, m, alloc);
    case stun::method::ChannelBind: return onChannelBind(c, m, alloc);
  }
}

// RFC 5389 section 10.2.2, the long-term credential mechanism. Answers the failures
// itself and returns the key that signs the responses.
std::optional<Bytes> ServerCore::authenticate(const Client& c, const stun::Message& m, const Allocation* alloc) {
  if (!m.find(stun::attr::MessageIntegrity)) {
    challenge(c, m, error::Unauthorized);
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
    respondError(c, m, error::BadRequest, nullptr);
    return std::nullopt;
  }
  if (!nonces_.valid(*nonce, c.addr.address(), clock_->now())) {
    challenge(c, m, error::StaleNonce);
    return std::nullopt;
  }
  if (*realm != realm_) {
    challenge(c, m, error::Unauthorized);
    return std::nullopt;
  }
  std::optional<Bytes> key;
  if (alloc && m.method != stun::method::Allocate) {
    // RFC 8656 section 7.3: the allocation's user owns it. Its credential may have
    // expired meanwhile; a browser keeps refreshing with it, so it stays valid here.
    if (*username != alloc->username) {
      respondError(c, m, error::WrongCredentials, nullptr);
      return std::nullopt;
    }
    key = alloc->key;
  } else {
    key = auth_(*username, *realm, joinHostPort(c.addr.address(), c.addr.port()));
  }
  if (!key || !stun::checkIntegrity(m, *key)) {
    challenge(c, m, error::Unauthorized);
    return std::nullopt;
  }
  if (c.conn) c.conn->authenticated = true;
  return key;
}

void ServerCore::challenge(const Client& c, const stun::Message& m, int code) {
  respond(c, m, stun::Class::Error, nullptr, [&](stun::Builder& b) {
    b.addErrorCode(code, error::reasonPhrase(code));
    b.addString(stun::attr::Realm, realm_);
    b.addString(stun::attr::Nonce, nonces_.make(c.addr.address(), clock_->now()));
  });
}

template <class Fill>
void ServerCore::respond(const Client& c, const stun::Message& m, stun::Class cls, const Bytes* key, Fill fill) {
  stun::Builder b(m.method, cls, m.id);
  fill(b);
  if (key) b.addIntegrity(*key);
  if (m.find(stun::attr::Fingerprint)) b.addFingerprint();
  sendTo(c, b.take());
}

void ServerCore::respondError(const Client& c, const stun::Message& m, int code, const Bytes* key) {
  respond(c, m, stun::Class::Error, key, [&](stun::Builder& b) { b.addErrorCode(code, error::reasonPhrase(code)); });
}

// RFC 5766 section 6.2 steps 2 and 3, RFC 6156 section 4.2: transport and family.
int ServerCore::checkAllocate(const stun::Message& m) const {
  auto transportAttr = m.find(stun::attr::RequestedTransport);
  auto transport = transportAttr ? attributes::decodeRequestedTransport(*transportAttr) : std::nullopt;
  if (!transport) return error::BadRequest;
  if (*transport != attributes::kProtocolUdp) return error::UnsupportedTransportProtocol;
  auto familyAttr = m.find(stun::attr::RequestedAddressFamily);
  if (!familyAttr) return 0;
  // No family asked for means IPv4 (RFC 8656 section 7.2), but browsers never ask:
  // a relay that only has IPv6 hands out IPv6 rather than refusing them all.
  auto family = attributes::decodeRequestedAddressFamily(*familyAttr);
  if (!family) return error::BadRequest;
  if (*family == attributes::Family::Other) return error::AddressFamilyNotSupported;
  bool wantV4 = *family == attributes::Family::IPv4;
  if (wantV4 != unmapIPv4(relays_.publicIP).is_v4()) return error::AddressFamilyNotSupported;
  return 0;
}

// RFC 5766 section 6.2.
void ServerCore::onAllocate(const Client& c, const stun::Message& m,
                            const std::shared_ptr<RelayedAllocation>& existing, const Bytes& key) {
  if (existing) {
    if (existing->allocateId == m.id) return sendTo(c, existing->allocateResponse);
    return respondError(c, m, error::AllocationMismatch, &key);
  }
  if (int code = checkAllocate(m)) return respondError(c, m, code, &key);
  std::string username = *stun::decodeString(*m.find(stun::attr::Username));
  if (!quotaAllows(c, m, username)) return respondError(c, m, error::AllocationQuotaReached, &key);
  auto relay = relayFor(m);
  if (!relay) {
    if (relay.error().code == std::errc::invalid_argument) return respondError(c, m, error::BadRequest, &key);
    log_.warn("allocation failed src=" + joinHostPort(c.addr.address(), c.addr.port()) + ": " + relay.error().message);
    return respondError(c, m, error::InsufficientCapacity, &key);
  }
  std::optional<uint64_t> token;
  if (relay->next) token = reserve(std::move(*relay->next), relay->relayed, c.addr);
  if (m.find(stun::attr::DontFragment)) setDontFragment(relay->socket);
  auto alloc = std::make_shared<RelayedAllocation>(*io_, std::move(relay->socket));
  alloc->relayed = relay->relayed;
  alloc->client = c.addr;
  alloc->server = c.server;
  alloc->conn = c.conn;
  alloc->stream = c.conn != nullptr;
  alloc->username = username;
  alloc->realm = realm_;
  alloc->key = key;
  alloc->allocateId = m.id;
  auto lifetime = std::max(requestedLifetime(m), kDefaultLifetime);
  alloc->allocateResponse = allocateResponse(c, m, *alloc, lifetime, token);
  if (c.conn) {
    c.conn->allocation = alloc;
    c.conn->established.store(true, std::memory_order_release);
  }
  else udpAllocations_[c.addr] = alloc;
  shared_->directory.add(alloc->relayed.port(), alloc.get());
  armExpiry(alloc, lifetime);
  waitRelay(alloc);
  // Counted before the client hears of it: its next Allocate may reach another thread,
  // whose quota check must already see this one.
  if (onCreated_) onCreated_(eventOf(*alloc));
  sendTo(c, alloc->allocateResponse);
}

Bytes ServerCore::allocateResponse(const Client& c, const stun::Message& m, const Allocation& a,
                                   std::chrono::seconds lifetime, std::optional<uint64_t> token) {
  stun::Builder b(m.method, stun::Class::Success, m.id);
  b.addXorAddress(stun::attr::XorRelayedAddress, {a.relayed.address(), a.relayed.port()});
  b.addUint32(stun::attr::Lifetime, static_cast<uint32_t>(lifetime.count()));
  b.addXorAddress(stun::attr::XorMappedAddress, {unmapIPv4(c.addr.address()), c.addr.port()});
  if (token) attributes::addReservationToken(b, *token);
  b.addIntegrity(a.key);
  if (m.find(stun::attr::Fingerprint)) b.addFingerprint();
  return b.take();
}

// A client taking a port it reserved itself already has it counted; everyone else
// asks the quota.
bool ServerCore::quotaAllows(const Client& c, const stun::Message& m, const std::string& username) {
  if (!quota_) return true;
  auto tokenAttr = m.find(stun::attr::ReservationToken);
  auto token = tokenAttr ? attributes::decodeReservationToken(*tokenAttr) : std::nullopt;
  auto owner = token ? shared_->reservations.ownerOf(*token, clock_->now()) : std::nullopt;
  if (owner && unmapIPv4(owner->address()) == unmapIPv4(c.addr.address())) return true;
  return quota_(username, realm_, c.addr);
}

// The relay socket of an Allocate: a reserved one named by RESERVATION-TOKEN, or a
// fresh port, even when EVEN-PORT asks for it, with the next one reserved when its
// R bit is set (RFC 5766 sections 6.2 and 14.6).
Result<RelayAddressGenerator::Relay> ServerCore::relayFor(const stun::Message& m) {
  auto tokenAttr = m.find(stun::attr::ReservationToken);
  auto evenAttr = m.find(stun::attr::EvenPort);
  if (tokenAttr) {
    auto token = attributes::decodeReservationToken(*tokenAttr);
    if (evenAttr || !token) return badRequest();
    auto held = shared_->reservations.take(*token, clock_->now(), *io_);
    if (!held) return fail("unknown reservation token");
    released({held->owner});  // the allocation made from it counts from now on
    return RelayAddressGenerator::Relay{std::move(held->socket), held->relayed, std::nullopt};
  }
  std::optional<attributes::EvenPort> even;
  if (evenAttr && !(even = attributes::decodeEvenPort(*evenAttr))) return badRequest();
  bool reserveNext = even && even->reserveNext && !shared_->reservations.full();
  return relays_.allocate(*io_, even.has_value(), reserveNext);
}

// RFC 5766 section 7.2; a lifetime of 0 deletes the allocation, and one below the
// default is raised to it, as on Allocate.
void ServerCore::onRefresh(const Client& c, const stun::Message& m, const std::shared_ptr<RelayedAllocation>& alloc) {
  auto lifetime = requestedLifetime(m);
  if (lifetime.count() > 0) lifetime = std::max(lifetime, kDefaultLifetime);
  if (lifetime.count() == 0) deleteAllocation(alloc);
  else armExpiry(alloc, lifetime);
  respond(c, m, stun::Class::Success, &alloc->key, [&](stun::Builder& b) {
    b.addUint32(stun::attr::Lifetime, static_cast<uint32_t>(lifetime.count()));
  });
}

// A peer address of a request (RFC 6156 section 7.2 for the family), or the error
// code that refuses it.
int ServerCore::checkPeer(const stun::Message& m, const stun::Attribute& a, stun::Address& out) const {
  auto peer = stun::decodeXorAddress(a, m.id);
  if (!peer) return error::BadRequest;
  if (!sameFamily(peer->ip, relays_.publicIP)) return error::PeerAddressFamilyMismatch;
  peer->ip = unmapIPv4(peer->ip);
  if (!peerAllowed(peer->ip, allowLoopback_)) return error::Forbidden;
  out = *peer;
  return 0;
}

bool ServerCore::mayReach(const ip::address& peer, uint16_t port) const {
  return peerPortAllowed(peer, port, allowLoopback_, ownAddresses_, {relays_.minPort, relays_.maxPort});
}

// RFC 5766 section 9.2: all peers are checked before any permission is installed.
void ServerCore::onCreatePermission(const Client& c, const stun::Message& m,
                                    const std::shared_ptr<RelayedAllocation>& alloc) {
  std::vector<ip::address> peers;
  for (auto& a : m.attributes) {
    if (a.type != stun::attr::XorPeerAddress) continue;
    stun::Address peer;
    if (int code = checkPeer(m, a, peer)) return respondError(c, m, code, &alloc->key);
    peers.push_back(peer.ip);
  }
  if (peers.empty()) return respondError(c, m, error::BadRequest, &alloc->key);
  if (int code = alloc->permit(peers, clock_->now())) return respondError(c, m, code, &alloc->key);
  respond(c, m, stun::Class::Success, &alloc->key, [](stun::Builder&) {});
}

// RFC 5766 section 11.2; the binding also installs or refreshes the permission.
void ServerCore::onChannelBind(const Client& c, const stun::Message& m,
                               const std::shared_ptr<RelayedAllocation>& alloc) {
  auto numberAttr = m.find(stun::attr::ChannelNumber);
  auto peerAttr = m.find(stun::attr::XorPeerAddress);
  auto channel = numberAttr ? attributes::decodeChannelNumber(*numberAttr) : std::nullopt;
  if (!channel || !peerAttr || !stun::isChannelNumber(*channel))
    return respondError(c, m, error::BadRequest, &alloc->key);
  stun::Address peer;
  if (int code = checkPeer(m, *peerAttr, peer)) return respondError(c, m, code, &alloc->key);
  if (!mayReach(peer.ip, peer.port)) return respondError(c, m, error::Forbidden, &alloc->key);
  if (int code = alloc->bindChannel(*channel, {peer.ip, peer.port}, clock_->now()))
    return respondError(c, m, code, &alloc->key);
  respond(c, m, stun::Class::Success, &alloc->key, [](stun::Builder&) {});
}

// RFC 5766 section 10.2: Send indications carry data to a permitted peer.
void ServerCore::onSendIndication(const Client& c, const stun::Message& m) {
  if (m.method != stun::method::Send) return;
  if (!unknownAttributes(m).empty()) return;
  auto alloc = allocationOf(c);
  auto peerAttr = m.find(stun::attr::XorPeerAddress);
  auto data = m.find(stun::attr::Data);
  if (!alloc || !peerAttr || !data) return;
  auto peer = stun::decodeXorAddress(*peerAttr, m.id);
  if (!peer) return;
  ip::address peerIp = unmapIPv4(peer->ip);
  if (!alloc->permitted(peerIp, clock_->now()) || !mayReach(peerIp, peer->port)) return;
  relayToPeer(*alloc, udp::endpoint(peerIp, peer->port), data->value);
}

// RFC 5766 section 11.6.
void ServerCore::onChannelData(const Client& c, std::span<const uint8_t> bytes) {
  auto frame = stun::parseChannelData(bytes);
  auto alloc = allocationOf(c);
  if (!frame || !alloc) return;
  auto now = clock_->now();
  auto peer = alloc->channelPeer(frame->channel, now);
  if (!peer || !alloc->permitted(peer->address(), now)) return;
  relayToPeer(*alloc, *peer, frame->data);
}

}  // namespace turn
