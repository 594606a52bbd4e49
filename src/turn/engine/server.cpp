// The relay's wiring: start and close, the listeners, allocation life on the event
// loop, and the path of peer datagrams back to clients.
#include "turn/engine/server.h"

#include <algorithm>
#include <cerrno>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "common/hostport.h"
#include "common/memory.h"
#include "common/platform.h"
#include "turn/engine/server_core.h"
#include "turn/engine/socket_open.h"

namespace turn {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

namespace {

constexpr std::chrono::milliseconds kAcceptPause{100};
constexpr std::chrono::seconds kMemoryReleaseDelay{1};

}  // namespace

StreamBudget::Verdict StreamBudget::admit(const asio::ip::address& from, const StreamLimits& limits, Logger& log) {
  std::lock_guard lock(mu_);
  auto it = byAddress_.find(from);
  if (it != byAddress_.end() && it->second >= limits.maxPerAddress) return Verdict::OverShare;
  if (total_ >= limits.maxConnections && !evictOne(log)) return Verdict::Full;
  ++total_;
  ++byAddress_[from];
  return Verdict::Admitted;
}

// The evicted connection is closed on its own thread; its place is free at once.
bool StreamBudget::evictOne(Logger& log) {
  for (auto& e : order_) {
    if (e.evicted || e.conn.expired() || e.id->established.load(std::memory_order_acquire)) continue;
    e.evicted = true;
    --total_;
    if (auto it = byAddress_.find(e.from); it != byAddress_.end() && --it->second == 0) byAddress_.erase(it);
    log.warn("stream connection dropped for a newcomer: no allocation src=" + e.from.to_string());
    asio::post(*e.io, [weak = e.conn] {
      if (auto conn = weak.lock()) conn->close();
    });
    return true;
  }
  return false;
}

void StreamBudget::enlist(const std::shared_ptr<StreamConnection>& conn, asio::io_context& io) {
  std::lock_guard lock(mu_);
  order_.push_back({conn, conn.get(), unmapIPv4(conn->remote.address()), &io});
}

void StreamBudget::release(const asio::ip::address& from, const StreamConnection* conn) {
  std::lock_guard lock(mu_);
  auto e = std::find_if(order_.begin(), order_.end(), [&](const Entry& e) { return conn && e.id == conn; });
  bool counted = e == order_.end() || !e->evicted;
  if (e != order_.end()) order_.erase(e);
  if (!counted) return;
  --total_;
  auto it = byAddress_.find(from);
  if (it != byAddress_.end() && --it->second == 0) byAddress_.erase(it);
}

ServerCore::ServerCore(ServerConfig c, std::shared_ptr<RelayShared> shared)
    : io_(c.io), udp_(std::move(*c.udp)), waits_(*c.io),
      udpListener_(udp_, batch_, waits_, [this](const udp::endpoint& from, std::span<const uint8_t> datagram) {
        handle(Client{from, udpServer_, nullptr}, datagram);
      }),
      relays_(c.settings.relays), realm_(c.settings.realm), auth_(std::move(c.settings.auth)),
      quota_(std::move(c.settings.quota)), onCreated_(std::move(c.settings.onAllocationCreated)),
      onDeleted_(std::move(c.settings.onAllocationDeleted)),
      onReservationHeld_(std::move(c.settings.onReservationHeld)),
      onReservationReleased_(std::move(c.settings.onReservationReleased)),
      log_(c.settings.loggers.newLogger("turn")), allowLoopback_(c.settings.allowLoopbackPeers),
      ownAddresses_(std::move(c.settings.ownAddresses)), limits_(c.settings.limits),
      nonces_(shared->nonceKey), clock_(c.settings.clock), shared_(std::move(shared)), reservationTimer_(*c.io), memoryTimer_(*c.io) {
  for (auto& l : c.listeners) {
    listeners_.push_back(std::move(l));
    acceptPauses_.push_back(std::make_unique<asio::steady_timer>(*io_));
  }
}

void ServerCore::start() {
  boost::system::error_code ec;
  udpServer_ = udp_.local_endpoint(ec);
  udpListener_.start(shared_from_this());
  for (size_t i = 0; i < listeners_.size(); ++i) accept(i);
}

void ServerCore::shutdown() {
  closing_ = true;
  boost::system::error_code ec;
  udp_.close(ec);
  for (auto& l : listeners_) l.acceptor.close(ec);
  for (auto& t : acceptPauses_) t->cancel();
  memoryTimer_.cancel();
  for (auto& weak : connections_)
    if (auto c = weak.lock()) c->close();
  connections_.clear();
  auto all = udpAllocations_;
  for (auto& [_, a] : all) deleteAllocation(a);
  reservationTimer_.cancel();
  released(shared_->reservations.clear());
}

void ServerCore::onStreamFrame(const std::shared_ptr<StreamConnection>& conn, std::span<const uint8_t> frame) {
  handle(Client{conn->remote, conn->local, conn}, frame);
  udpListener_.flush();  // in case the frame had anything go out over UDP
}

void ServerCore::onStreamClosed(const std::shared_ptr<StreamConnection>& conn) {
  if (conn->allocation) deleteAllocation(conn->allocation);
  shared_->budget.release(unmapIPv4(conn->remote.address()), conn.get());
  // A weak pointer keeps the session's memory (made together with its count) alive.
  std::erase_if(connections_, [&](auto& weak) {
    auto c = weak.lock();
    return !c || c == conn;
  });
  scheduleMemoryRelease();
}

// Out of descriptors, accept fails at once again and again: wait for some to free
// rather than spin. Any other failure concerns that one connection only.
void ServerCore::accept(size_t i) {
  listeners_[i].acceptor.async_accept([self = shared_from_this(), i](auto ec, tcp::socket socket) {
    if (self->closing_ || ec == asio::error::operation_aborted) return;
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
        ec.value() == ENFILE)
      return self->pauseAccepting(i);
    if (!ec) self->adopt(self->listeners_[i], std::move(socket));
    self->accept(i);
  });
}

void ServerCore::pauseAccepting(size_t i) {
  log_.warn("accepting paused: out of descriptors or memory");
  acceptPauses_[i]->expires_after(kAcceptPause);
  acceptPauses_[i]->async_wait([self = shared_from_this(), i](auto ec) {
    if (!ec && !self->closing_) self->accept(i);
  });
}

// Each client address gets a share of the connections; at the bound the oldest
// connection without an allocation makes room (see StreamBudget), so silent,
// trickling or merely authenticated connections cannot lock everyone else out.
void ServerCore::adopt(StreamListener& l, tcp::socket socket) {
  setCloseOnExec(socket);
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return;
  auto from = unmapIPv4(remote.address());
  auto verdict = shared_->budget.admit(from, limits_, log_);
  if (verdict != StreamBudget::Verdict::Admitted) {
    log_.warn("stream connection refused: too many connections" +
              (verdict == StreamBudget::Verdict::OverShare ? " from " + from.to_string() : std::string()));
    socket.close(ec);
    return;
  }
  auto conn = startStreamSession(shared_from_this(), limits_, std::move(socket), l.tls.get());
  if (!conn) {
    shared_->budget.release(from, nullptr);
    log_.warn("stream connection refused: " + conn.error().message);
    return;
  }
  shared_->budget.enlist(*conn, *io_);
  connections_.push_back(*conn);
}

// Connections that come and go in a burst leave their buffers in the allocator's
// free lists; give them back once the burst is over.
void ServerCore::scheduleMemoryRelease() {
  if (memoryReleaseDue_ || closing_) return;
  memoryReleaseDue_ = true;
  memoryTimer_.expires_after(kMemoryReleaseDelay);
  memoryTimer_.async_wait([self = shared_from_this()](auto ec) {
    self->memoryReleaseDue_ = false;
    if (!ec) releaseFreeMemory();
  });
}

void ServerCore::sendTo(const Client& c, Bytes bytes) {
  if (c.conn) {
    c.conn->write(std::move(bytes));
    return;
  }
  udpListener_.send(c.addr, std::move(bytes));
}

std::shared_ptr<RelayedAllocation> ServerCore::allocationOf(const Client& c) {
  if (c.conn) return c.conn->allocation;
  auto it = udpAllocations_.find(c.addr);
  return it == udpAllocations_.end() ? nullptr : it->second;
}

void ServerCore::armExpiry(const std::shared_ptr<RelayedAllocation>& alloc, std::chrono::seconds lifetime) {
  alloc->expires = clock_->now() + lifetime;
  alloc->expiry.expires_after(lifetime);
  alloc->expiry.async_wait([self = shared_from_this(), weak = std::weak_ptr(alloc)](auto ec) {
    if (ec) return;
    if (auto a = weak.lock()) self->deleteAllocation(a);
  });
}

// Holds the socket of the port after `relayed` for a later Allocate; one timer, on
// whichever thread added to an empty table, closes the reservations whose time is up.
uint64_t ServerCore::reserve(udp::socket socket, const udp::endpoint& relayed, const udp::endpoint& owner) {
  auto now = clock_->now();
  auto added =
      shared_->reservations.add(std::move(socket), {relayed.address(), uint16_t(relayed.port() + 1)}, owner, now);
  if (onReservationHeld_) onReservationHeld_(owner);
  if (added.armTimer) armReservationExpiry(now + shared_->reservations.lifetime());
  return added.token;
}

void ServerCore::released(const std::vector<udp::endpoint>& owners) {
  if (!onReservationReleased_) return;
  for (auto& owner : owners) onReservationReleased_(owner);
}

void ServerCore::armReservationExpiry(Clock::time_point at) {
  reservationTimer_.expires_after(at - clock_->now());
  reservationTimer_.async_wait([self = shared_from_this()](auto ec) {
    if (ec) return;
    auto expired = self->shared_->reservations.expire(self->clock_->now());
    self->released(expired.owners);
    if (expired.next) self->armReservationExpiry(*expired.next);
  });
}

AllocationEvent ServerCore::eventOf(const Allocation& a) const {
  return {a.client, a.server, a.relayed, a.protocol(), a.username, a.realm};
}

// By value: the caller's pointer may be the very one this resets.
void ServerCore::deleteAllocation(std::shared_ptr<RelayedAllocation> alloc) {
  if (!alloc->alive) return;
  shared_->directory.remove(alloc->relayed.port(), alloc.get());  // waits out other threads' visits
  alloc->alive = false;
  boost::system::error_code ec;
  alloc->relay.close(ec);
  alloc->expiry.cancel();
  if (alloc->stream) {
    if (auto conn = alloc->conn.lock(); conn && conn->allocation == alloc) {
      conn->allocation.reset();
      conn->established.store(false, std::memory_order_release);
    }
  } else {
    udpAllocations_.erase(alloc->client);
  }
  if (onDeleted_) onDeleted_(eventOf(*alloc));
}

// ---- Server -------------------------------------------------------------------

// The cores the relay may run on (its affinity mask, as taskset or a container's
// cpuset leaves it), not every core of the machine: threads beyond them only take
// turns on the same cores, and each one wakes for fewer datagrams at a time, which
// costs more per datagram at any load.
unsigned defaultRelayThreads() { return std::min(usableProcessors(), 8u); }

namespace {

template <class Socket>
void copyV6Only(Socket& from, Socket& to, boost::system::error_code& ec) {
  asio::ip::v6_only v6only(false);
  if (from.local_endpoint(ec).address().is_v6() && !ec) from.get_option(v6only, ec);
  if (!ec && v6only.value()) to.set_option(v6only, ec);
}

template <class Socket>
void openLike(Socket& from, Socket& to, const typename Socket::endpoint_type& at, boost::system::error_code& ec) {
  openCloseOnExec(to, at.protocol(), ec);
  if (!ec) copyV6Only(from, to, ec);
  if (!ec) to.set_option(ReusePort(true), ec);
}

// The sockets of a further thread: bound beside the first thread's, same addresses.
Result<ServerConfig> shardOf(ServerConfig& base) {
  ServerConfig c;
  c.io = std::make_shared<asio::io_context>(1);
  boost::system::error_code ec;
  auto at = base.udp->local_endpoint(ec);
  udp::socket u(*c.io);
  if (!ec) openLike(*base.udp, u, at, ec);
  if (!ec) u.bind(at, ec);
  if (ec) return fail("udp: " + ec.message(), ec);
  c.udp.emplace(std::move(u));
  for (auto& l : base.listeners) {
    auto lat = l.acceptor.local_endpoint(ec);
    tcp::acceptor a(*c.io);
    if (!ec) openLike(l.acceptor, a, lat, ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(lat, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("tcp: " + ec.message(), ec);
    c.listeners.push_back({std::move(a), l.tls});
  }
  c.settings = base.settings;
  return c;
}

}  // namespace

Server::~Server() { (void)close(); }

Result<std::unique_ptr<Server>> Server::start(ServerConfig config) {
  if (!config.io || !config.udp || !config.udp->is_open()) return fail("a bound UDP socket is required");
  if (config.listeners.size() > 2) return fail("at most two stream listeners are supported");
  if (!config.settings.auth) return fail("an authentication handler is required");
  // Every event-loop thread would otherwise keep an arena's worth of a burst.
  shareOneHeapArena();
  if (!config.settings.clock) config.settings.clock = std::make_shared<RelayClock>();
  std::vector<ServerConfig> shards;
  for (unsigned i = 1; i < config.threads; ++i) {
    auto shard = shardOf(config);
    if (!shard) {
      config.settings.loggers.newLogger("turn").warn("relay thread " + std::to_string(i + 1) +
                                           " not started: " + shard.error().message);
      break;
    }
    shards.push_back(std::move(*shard));
  }
  auto shared = std::make_shared<RelayShared>(config.settings.reservationLifetime);
  auto random = randomBytes(20);
  shared->nonceKey = random ? *random : Bytes(20, 0x5a);
  std::unique_ptr<Server> server(new Server());
  server->cores_.push_back(std::make_shared<ServerCore>(std::move(config), shared));
  for (auto& shard : shards) server->cores_.push_back(std::make_shared<ServerCore>(std::move(shard), shared));
  for (auto& core : server->cores_) {
    core->start();
    server->threads_.emplace_back([io = core->io()] { io->run(); });
  }
  return server;
}

Result<> Server::close() {
  if (closed_) return {};
  closed_ = true;
  for (auto& core : cores_) {
    auto io = core->io();
    asio::post(*io, [core, io] {
      core->shutdown();
      io->stop();
    });
  }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  // The aborted operations' handlers still hold sessions and allocations; run them
  // here so everything is released before the io_contexts go.
  for (auto& core : cores_) {
    auto io = core->io();
    io->restart();
    io->poll();
  }
  cores_.clear();
  return {};
}

}  // namespace turn
