#pragma once
// Inside the relay: the state one Server runs on its event loop, shared by the
// transport wiring (server.cpp), the datagram path (data_path.cpp) and the request
// handlers (handlers.cpp). Not for users of the relay.
#include <array>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "turn/engine/allocation.h"
#include "turn/engine/datagram_batch.h"
#include "turn/engine/nonce.h"
#include "turn/engine/readable_wait.h"
#include "turn/engine/relay_clock.h"
#include "turn/engine/server.h"
#include "turn/engine/stream_session.h"
#include "turn/engine/udp_listener.h"

namespace turn {

// An allocation with its transport: the relay socket and the expiry timer.
struct RelayedAllocation : Allocation {
  RelayedAllocation(boost::asio::io_context& io, boost::asio::ip::udp::socket socket)
      : relay(std::move(socket)), expiry(io) {}
  boost::asio::ip::udp::socket relay;
  boost::asio::steady_timer expiry;
  std::weak_ptr<StreamConnection> conn;
  bool alive = true;

  // Another thread may read the permissions and channels (a datagram from another
  // allocation of the relay, see RelayDirectory); the owning thread changes them
  // through these, under `peersMu`.
  int permit(std::span<const Address> peers, Clock::time_point now) {
    std::lock_guard lock(peersMu);
    return Allocation::permit(peers, now);
  }
  int bindChannel(uint16_t channel, const Endpoint& peer, Clock::time_point now) {
    std::lock_guard lock(peersMu);
    return Allocation::bindChannel(channel, peer, now);
  }
  std::mutex peersMu;
};

// Where a message came from, and so where its answers go.
struct Client {
  boost::asio::ip::udp::endpoint addr;     // the client's address (streams too)
  boost::asio::ip::udp::endpoint server;   // our address it reached
  std::shared_ptr<StreamConnection> conn;  // null for UDP
  const char* protocol() const { return conn ? "TCP" : "UDP"; }
};

// The stream connections of every thread, counted together: the bound and each
// client address's share hold for the relay as a whole. At the bound the oldest
// connection without an allocation, on whichever thread, gives its place to the
// newcomer: credentials alone (any viewer has them) hold no place. Thread-safe.
class StreamBudget {
public:
  enum class Verdict { Admitted, OverShare, Full };
  // Counts the connection when it is admitted, making room when it must.
  Verdict admit(const boost::asio::ip::address& from, const StreamLimits& limits, Logger& log);
  // Makes an admitted connection one that may give its place; `io` runs it.
  void enlist(const std::shared_ptr<StreamConnection>& conn, boost::asio::io_context& io);
  // Uncounts a closed connection (or one that never started: `conn` null).
  void release(const boost::asio::ip::address& from, const StreamConnection* conn);

private:
  struct Entry {
    std::weak_ptr<StreamConnection> conn;
    const StreamConnection* id;
    boost::asio::ip::address from;
    boost::asio::io_context* io;
    bool evicted = false;  // its place went to a newcomer; it is closing
  };
  bool evictOne(Logger& log);

  std::mutex mu_;
  size_t total_ = 0;
  std::map<boost::asio::ip::address, size_t> byAddress_;
  std::list<Entry> order_;  // oldest first
};

// The relay ports of every thread's allocations, so that a datagram from one
// allocation to another can skip the kernel. An allocation is listed from its
// creation until deleteAllocation. Thread-safe: `visit` runs while `remove` waits,
// so the allocation it hands over lives meanwhile.
class RelayDirectory {
public:
  void add(uint16_t port, RelayedAllocation* alloc);
  void remove(uint16_t port, const RelayedAllocation* alloc);
  // Runs `f` on the allocation of `port`; false when there is none.
  template <class F>
  bool visit(uint16_t port, F&& f) {
    auto& shard = shards_[port % kShards];
    std::lock_guard lock(shard.mu);
    auto it = shard.byPort.find(port);
    if (it == shard.byPort.end()) return false;
    f(*it->second);
    return true;
  }

private:
  static constexpr size_t kShards = 64;
  struct alignas(64) Shard {
    std::mutex mu;
    std::unordered_map<uint16_t, RelayedAllocation*> byPort;
  };
  std::array<Shard, kShards> shards_;
};

// What the threads of one relay share: a client's nonce is good on any of them, and
// the stream budget, the reservations and the relay ports hold for the relay as a whole.
struct RelayShared {
  explicit RelayShared(Clock::duration reservationLifetime) : reservations(reservationLifetime) {}
  Bytes nonceKey;
  StreamBudget budget;
  Reservations reservations;
  RelayDirectory directory;
};

class ServerCore : public StreamOwner, public std::enable_shared_from_this<ServerCore> {
public:
  using udp = boost::asio::ip::udp;
  ServerCore(ServerConfig c, std::shared_ptr<RelayShared> shared);

  void start();
  void shutdown();
  std::shared_ptr<boost::asio::io_context> io() const { return io_; }

  void onStreamFrame(const std::shared_ptr<StreamConnection>& conn, std::span<const uint8_t> frame) override;
  void onStreamClosed(const std::shared_ptr<StreamConnection>& conn) override;

private:
  // ---- transports and allocation life (server.cpp) ----
  void accept(size_t listener);
  void pauseAccepting(size_t listener);
  void adopt(StreamListener& l, boost::asio::ip::tcp::socket socket);
  void scheduleMemoryRelease();
  void sendTo(const Client& c, Bytes bytes);
  std::shared_ptr<RelayedAllocation> allocationOf(const Client& c);
  void armExpiry(const std::shared_ptr<RelayedAllocation>& alloc, std::chrono::seconds lifetime);
  uint64_t reserve(udp::socket socket, const udp::endpoint& relayed, const udp::endpoint& owner);
  void released(const std::vector<udp::endpoint>& owners);
  bool quotaAllows(const Client& c, const stun::Message& m, const std::string& username);
  void armReservationExpiry(Clock::time_point at);
  void deleteAllocation(std::shared_ptr<RelayedAllocation> alloc);
  AllocationEvent eventOf(const Allocation& a) const;

  // ---- datagrams between peers and clients (data_path.cpp) ----
  void waitRelay(const std::shared_ptr<RelayedAllocation>& alloc);
  void serveRelay(const std::shared_ptr<RelayedAllocation>& alloc);
  enum class RelayRead { Empty, More, Failed };
  RelayRead readRelay(const std::shared_ptr<RelayedAllocation>& alloc);
  void relayToClient(RelayedAllocation& alloc, const udp::endpoint& peer, std::span<const uint8_t> data);
  void relayToPeer(RelayedAllocation& from, const udp::endpoint& peer, std::span<const uint8_t> data);
  std::optional<udp::endpoint> hairpinSource(const Allocation& from, const udp::endpoint& peer);
  // The source the kernel gives a datagram to `to`, a local address; none when not local.
  std::optional<boost::asio::ip::address> routeSource(const boost::asio::ip::address& to);
  static constexpr size_t kRouteSourceCache = 256;

  // ---- messages (handlers.cpp) ----
  void handle(const Client& c, std::span<const uint8_t> bytes);
  std::vector<uint16_t> unknownAttributes(const stun::Message& m) const;
  void onBinding(const Client& c, const stun::Message& m);
  void onTurnRequest(const Client& c, const stun::Message& m);
  std::optional<Bytes> authenticate(const Client& c, const stun::Message& m, const Allocation* alloc);
  void challenge(const Client& c, const stun::Message& m, int code);
  template <class Fill>
  void respond(const Client& c, const stun::Message& m, stun::Class cls, const Bytes* key, Fill fill);
  void respondError(const Client& c, const stun::Message& m, int code, const Bytes* key);
  void onAllocate(const Client& c, const stun::Message& m, const std::shared_ptr<RelayedAllocation>& existing,
                  const Bytes& key);
  int checkAllocate(const stun::Message& m) const;
  Result<RelayAddressGenerator::Relay> relayFor(const stun::Message& m);
  Bytes allocateResponse(const Client& c, const stun::Message& m, const Allocation& a,
                         std::chrono::seconds lifetime, std::optional<uint64_t> token);
  void onRefresh(const Client& c, const stun::Message& m, const std::shared_ptr<RelayedAllocation>& alloc);
  int checkPeer(const stun::Message& m, const stun::Attribute& a, stun::Address& out) const;
  // Whether data may go to `port` on `peer` (the host's own addresses: relay ports only).
  bool mayReach(const boost::asio::ip::address& peer, uint16_t port) const;
  void onCreatePermission(const Client& c, const stun::Message& m, const std::shared_ptr<RelayedAllocation>& alloc);
  void onChannelBind(const Client& c, const stun::Message& m, const std::shared_ptr<RelayedAllocation>& alloc);
  void onSendIndication(const Client& c, const stun::Message& m);
  void onChannelData(const Client& c, std::span<const uint8_t> bytes);

  std::shared_ptr<boost::asio::io_context> io_;
  udp::socket udp_;
  udp::endpoint udpServer_;
  DatagramBatch batch_;  // every UDP socket of this thread is read through it
  ReadableWaits waits_;
  UdpListener udpListener_;
  std::vector<StreamListener> listeners_;
  RelayAddressGenerator relays_;
  std::string realm_;
  AuthHandler auth_;
  QuotaHandler quota_;
  AllocationHandler onCreated_;
  AllocationHandler onDeleted_;
  ReservationHandler onReservationHeld_;
  ReservationHandler onReservationReleased_;
  Logger log_;
  bool allowLoopback_;
  std::vector<boost::asio::ip::address> ownAddresses_;
  std::map<boost::asio::ip::address, std::optional<boost::asio::ip::address>> routeSources_;
  StreamLimits limits_;
  Nonces nonces_;
  std::shared_ptr<RelayClock> clock_;
  bool closing_ = false;
  std::map<udp::endpoint, std::shared_ptr<RelayedAllocation>> udpAllocations_;
  std::shared_ptr<RelayShared> shared_;
  boost::asio::steady_timer reservationTimer_;
  std::vector<std::unique_ptr<boost::asio::steady_timer>> acceptPauses_;  // one per listener
  std::vector<std::weak_ptr<StreamConnection>> connections_;  // oldest first
  boost::asio::steady_timer memoryTimer_;
  bool memoryReleaseDue_ = false;
};

}  // namespace turn
