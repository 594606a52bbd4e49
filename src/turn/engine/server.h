#pragma once
// The STUN/TURN relay (RFC 5389, RFC 5766 with the RFC 8656 clarifications): STUN
// Binding on every socket and listener, UDP relays allocated through the long-term
// credential mechanism, permissions, channels, Send and Data indications, over UDP,
// TCP and TLS. It runs on one or more Asio event-loop threads, each with a UDP socket
// and stream listeners of its own on the same addresses (SO_REUSEPORT: the kernel
// keeps a client's 5-tuple on one socket), owning the allocations made through them.
// The callbacks are called on those threads, concurrently when there are several.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detail/socket_option.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "common/result.h"
#include "turn/engine/auth.h"
#include "turn/engine/logger.h"
#include "turn/engine/relay_clock.h"
#include "turn/engine/relay_ports.h"
#include "turn/engine/stream_session.h"

namespace turn {

// Lets several sockets bind one address; the kernel spreads datagrams and
// connections over them. Set before bind() on every socket of a threaded relay.
using ReusePort = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// Event-loop threads a relay runs by default: one per core, at most 8.
unsigned defaultRelayThreads();

// What the allocation callbacks are told about an allocation.
struct AllocationEvent {
  boost::asio::ip::udp::endpoint client;   // the client's address (streams too)
  boost::asio::ip::udp::endpoint server;   // our address it reached
  boost::asio::ip::udp::endpoint relayed;  // the relayed transport address
  const char* protocol = "UDP";            // "UDP", or "TCP" for both stream listeners
  std::string username, realm;
};

// Whether the client may have one more allocation; false refuses it with 486.
using QuotaHandler = std::function<bool(const std::string& username, const std::string& realm,
                                        const boost::asio::ip::udp::endpoint& client)>;
// Called after an allocation exists, and after it has ended for whatever reason.
using AllocationHandler = std::function<void(const AllocationEvent&)>;
// Called when a relay port is held back for a client by EVEN-PORT, and when it is
// given up (taken by an Allocate, expired, or the relay closed).
using ReservationHandler = std::function<void(const boost::asio::ip::udp::endpoint& client)>;

struct StreamListener {
  boost::asio::ip::tcp::acceptor acceptor;
  std::shared_ptr<boost::asio::ssl::context> tls;  // null for plain TCP
};

// Everything a relay thread needs besides its sockets; every thread has a copy.
struct ServerSettings {
  RelayAddressGenerator relays;
  std::string realm;
  AuthHandler auth;
  QuotaHandler quota;                      // may be empty: no quota
  AllocationHandler onAllocationCreated;
  AllocationHandler onAllocationDeleted;
  // May be empty. A held port counts against the client's quota like an allocation.
  ReservationHandler onReservationHeld;
  ReservationHandler onReservationReleased;
  LoggerFactory loggers;
  bool allowLoopbackPeers = false;  // also lifts the refusal of ownAddresses
  // The relay host's addresses, refused as peers: a Send towards one would reach
  // services of the host itself.
  std::vector<boost::asio::ip::address> ownAddresses;
  StreamLimits limits;
  // Null for the steady clock; a test's clock to move time forward.
  std::shared_ptr<RelayClock> clock;
  // How long a port reserved by EVEN-PORT is held (RFC 5766 section 6.2: about 30 s).
  std::chrono::steady_clock::duration reservationLifetime = std::chrono::seconds(30);
};

struct ServerConfig {
  // Every socket below must belong to this context; the server runs it.
  std::shared_ptr<boost::asio::io_context> io;
  std::optional<boost::asio::ip::udp::socket> udp;
  std::vector<StreamListener> listeners;  // at most two: TCP and TLS
  ServerSettings settings;
  // Event-loop threads. With more than one, `udp` and the listeners must have
  // ReusePort set; each further thread binds sockets of its own beside them.
  unsigned threads = 1;
};

class ServerCore;

class Server {
public:
  // Starts serving on threads of its own. On an error nothing was started and the
  // sockets are closed with the configuration. When a further thread's sockets
  // cannot be bound, the relay runs on the threads it has (and logs why).
  static Result<std::unique_ptr<Server>> start(ServerConfig config);
  ~Server();

  // Closes every socket and listener, ends all allocations (their deleted callbacks
  // run) and stops the thread. Safe to call again; must not be called from a callback.
  Result<> close();

private:
  Server() = default;
  std::vector<std::shared_ptr<ServerCore>> cores_;  // one per thread
  std::vector<std::thread> threads_;
  bool closed_ = false;
};

}  // namespace turn
