// Datagrams between peers and clients: a relay socket's datagrams go to its client,
// a client's data goes out of its relay socket, and data from one allocation of the
// relay to another goes straight across.
#include <algorithm>

#include <boost/asio/post.hpp>

#include "common/hostport.h"
#include "turn/engine/server_core.h"

namespace turn {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// What a client hears of a peer's datagram: ChannelData when a channel is bound to
// the peer, else a Data indication (RFC 5766 section 10.3); nothing without a
// permission, or for a datagram too large for a Data indication.
std::optional<Bytes> clientFrame(const Allocation& alloc, const udp::endpoint& peer, std::span<const uint8_t> data,
                                 Clock::time_point now) {
  if (!alloc.permitted(peer.address(), now)) return std::nullopt;
  if (auto channel = alloc.channelOf(peer, now)) {
    Bytes frame = stun::encodeChannelData(*channel, data, alloc.stream);
    if (frame.empty()) return std::nullopt;
    return frame;
  }
  stun::Builder b(stun::method::Data, stun::Class::Indication, stun::newTransactionId());
  b.addXorAddress(stun::attr::XorPeerAddress, {peer.address(), peer.port()});
  b.add(stun::attr::Data, data);
  if (!b.ok()) return std::nullopt;
  return b.take();
}

bool isLoopbackRange(const asio::ip::address& a) { return a.is_loopback(); }

}  // namespace

void RelayDirectory::add(uint16_t port, RelayedAllocation* alloc) {
  auto& shard = shards_[port % kShards];
  std::lock_guard lock(shard.mu);
  shard.byPort[port] = alloc;
}

void RelayDirectory::remove(uint16_t port, const RelayedAllocation* alloc) {
  auto& shard = shards_[port % kShards];
  std::lock_guard lock(shard.mu);
  if (auto it = shard.byPort.find(port); it != shard.byPort.end() && it->second == alloc) shard.byPort.erase(it);
}

void ServerCore::waitRelay(const std::shared_ptr<RelayedAllocation>& alloc) {
  waits_.wait(alloc->relay, [self = shared_from_this(), alloc](auto ec) {
    if (!ec && alloc->alive) self->serveRelay(alloc);
  });
}

// Like the listener: a relay socket left with datagrams after its turn is read
// again once the loop has seen to everything else.
void ServerCore::serveRelay(const std::shared_ptr<RelayedAllocation>& alloc) {
  auto read = readRelay(alloc);
  udpListener_.flush();
  if (read == RelayRead::Empty) return waitRelay(alloc);
  if (read == RelayRead::More)
    asio::post(*io_, [self = shared_from_this(), alloc] {
      if (alloc->alive) self->serveRelay(alloc);
    });
}

ServerCore::RelayRead ServerCore::readRelay(const std::shared_ptr<RelayedAllocation>& alloc) {
  for (size_t read = 0; read < kReadBatch;) {
    boost::system::error_code ec;
    size_t n = batch_.receive(alloc->relay, ec);
    if (ec == asio::error::connection_refused) {  // an ICMP error from a peer, reported once
      ++read;
      continue;
    }
    if (ec) {
      log_.warn("relay socket failed relay=" + joinHostPort(alloc->relayed.address(), alloc->relayed.port()) +
                ": " + ec.message());
      deleteAllocation(alloc);
      return RelayRead::Failed;
    }
    for (size_t i = 0; i < n; ++i) {
      relayToClient(*alloc, batch_.from(i), batch_.data(i));
      if (!alloc->alive) return RelayRead::Failed;
    }
    if (n < batch_.capacity()) return RelayRead::Empty;
    read += n;
  }
  return RelayRead::More;
}

void ServerCore::relayToClient(RelayedAllocation& alloc, const udp::endpoint& peer, std::span<const uint8_t> data) {
  Client c{alloc.client, alloc.server, alloc.conn.lock()};
  if (alloc.stream && !c.conn) return;
  if (auto frame = clientFrame(alloc, peer, data, clock_->now())) sendTo(c, std::move(*frame));
}

// A datagram for another allocation of this relay, on whichever thread, goes to that
// allocation's client from here, as if its relay socket had read it: no trip through
// the kernel and no wake-up of the other thread. Every thread's UDP listener sends
// from the same address. A client on a stream belongs to its own thread's loop, so
// data for it still goes the long way, as does data for a port no allocation holds.
void ServerCore::relayToPeer(RelayedAllocation& from, const udp::endpoint& peer, std::span<const uint8_t> data) {
  if (auto source = hairpinSource(from, peer)) {
    std::optional<std::pair<udp::endpoint, Bytes>> out;
    bool crossed = false;
    shared_->directory.visit(peer.port(), [&](RelayedAllocation& to) {
      if (to.stream) return;
      crossed = true;
      std::lock_guard lock(to.peersMu);
      if (auto frame = clientFrame(to, *source, data, clock_->now())) out.emplace(to.client, std::move(*frame));
    });
    if (out) udpListener_.send(out->first, std::move(out->second));
    if (crossed) return;
  }
  boost::system::error_code ec;
  from.relay.send_to(asio::buffer(data.data(), data.size()), peer, 0, ec);
}

// The address a datagram from `from` to `peer` would come from, when `peer` may be
// another relay socket of this relay; none when it may not, and the kernel decides.
// A local destination is delivered through the host itself, from the source the
// kernel picks: a bound relay socket's own address, or with a wildcard bind the
// route's preferred source (127.0.0.1 for all of 127/8, not the address sent to).
// The advertised address, when it is not this host's (behind a NAT), comes back
// through the NAT from the advertised address: the allocation's relayed address.
std::optional<udp::endpoint> ServerCore::hairpinSource(const Allocation& from, const udp::endpoint& peer) {
  if (peer.port() < relays_.minPort || peer.port() > relays_.maxPort) return std::nullopt;
  const auto& to = peer.address();
  uint16_t port = from.relayed.port();
  bool candidate = to == relays_.publicIP || to == relays_.bindIP || isLoopbackRange(to) ||
                   std::ranges::find(ownAddresses_, to) != ownAddresses_.end();
  if (!candidate) return std::nullopt;
  auto route = routeSource(to);
  if (!route) return to == relays_.publicIP ? std::optional(from.relayed) : std::nullopt;  // not local
  if (relays_.bindIP.is_unspecified()) return udp::endpoint(*route, port);
  if (to == relays_.bindIP) return udp::endpoint(relays_.bindIP, port);
  return std::nullopt;  // local, but no relay socket listens there
}

// Asked of the kernel once per destination: a socket bound to the address shows it
// is local; one connected to it shows the route's source. Only local-looking
// addresses get here, but all of 127/8 does, so the cache is kept small.
std::optional<asio::ip::address> ServerCore::routeSource(const asio::ip::address& to) {
  if (auto it = routeSources_.find(to); it != routeSources_.end()) return it->second;
  if (routeSources_.size() >= kRouteSourceCache) routeSources_.clear();
  std::optional<asio::ip::address> source;
  boost::system::error_code ec;
  udp::socket probe(*io_);
  probe.open(to.is_v4() ? udp::v4() : udp::v6(), ec);
  if (!ec) probe.bind(udp::endpoint(to, 0), ec);
  if (!ec) probe.close(ec);
  if (!ec) probe.open(to.is_v4() ? udp::v4() : udp::v6(), ec);
  if (!ec) probe.connect(udp::endpoint(to, relays_.minPort), ec);
  if (!ec) {
    auto local = probe.local_endpoint(ec);
    if (!ec) source = local.address();
  }
  routeSources_.emplace(to, source);
  return source;
}

}  // namespace turn
