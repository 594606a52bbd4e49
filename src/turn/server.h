#pragma once
// The STUN/TURN relay (RFC 5389, RFC 5766 with the RFC 8656 clarifications): STUN
// Binding on every socket and listener, UDP relays allocated through the long-term
// credential mechanism, permissions, channels, Send and Data indications, over UDP,
// TCP and TLS. One Asio event loop thread runs the whole relay; the callbacks are
// called on it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "common/result.h"
#include "turn/auth.h"
#include "turn/logger.h"

namespace turn {

// Picks relay ports: uniformly at random in [minPort, maxPort], bound on `bindIP`,
// up to ten tries; the relayed address advertised to clients is `publicIP` with the port.
struct RelayAddressGenerator {
  boost::asio::ip::address publicIP;
  boost::asio::ip::address bindIP;
  uint16_t minPort = 0;
  uint16_t maxPort = 0;

  struct Relay {
    boost::asio::ip::udp::socket socket;
    boost::asio::ip::udp::endpoint relayed;
    // With `reserveNext`: the socket of the following port, held for a later allocation.
    std::optional<boost::asio::ip::udp::socket> next;
  };
  // `even` asks for an even port (RFC 5766 EVEN-PORT); `reserveNext` also binds port + 1.
  Result<Relay> allocate(boost::asio::io_context& io, bool even = false, bool reserveNext = false) const;
};

// Text form "host:port" ("[v6]:port") used in callbacks and logs.
std::string endpointText(const boost::asio::ip::address& ip, uint16_t port);

using QuotaHandler = std::function<bool(const std::string& username, const std::string& realm,
                                        const std::string& client)>;
using AllocationCreatedHandler = std::function<void(
    const std::string& client, const std::string& server, const std::string& protocol,
    const std::string& username, const std::string& realm, const std::string& relayed,
    int requestedPort)>;
using AllocationDeletedHandler =
    std::function<void(const std::string& client, const std::string& server,
                       const std::string& protocol, const std::string& username,
                       const std::string& realm)>;

struct StreamListener {
  boost::asio::ip::tcp::acceptor acceptor;
  std::shared_ptr<boost::asio::ssl::context> tls;  // null for plain TCP
};

// Every stream byte comes from the internet: connections and their idleness are bounded.
struct StreamLimits {
  size_t maxConnections = 1024;
  // A connection without an allocation that sends nothing for this long is closed.
  std::chrono::milliseconds idleTimeout{60'000};
  // A TLS client that has not finished its handshake by then is cut off.
  std::chrono::milliseconds handshakeTimeout{10'000};
};

struct ServerConfig {
  // Every socket below must belong to this context; the server runs it.
  std::shared_ptr<boost::asio::io_context> io;
  std::optional<boost::asio::ip::udp::socket> udp;
  std::vector<StreamListener> listeners;  // at most two: TCP and TLS
  RelayAddressGenerator relays;
  std::string realm;
  AuthHandler auth;
  QuotaHandler quota;                      // may be empty: no quota
  AllocationCreatedHandler onAllocationCreated;
  AllocationDeletedHandler onAllocationDeleted;
  LoggerFactory loggers;
  bool allowLoopbackPeers = false;
  StreamLimits limits;
};

class ServerCore;

class Server {
public:
  // Starts serving on a thread of its own. On an error nothing was started and the
  // sockets are closed with the configuration.
  static Result<std::unique_ptr<Server>> start(ServerConfig config);
  ~Server();

  // Closes every socket and listener, ends all allocations (their deleted callbacks
  // run) and stops the thread. Safe to call again; must not be called from a callback.
  Result<> close();

private:
  explicit Server(std::shared_ptr<ServerCore> core);
  std::shared_ptr<ServerCore> core_;
  std::thread thread_;
  bool closed_ = false;
};

}  // namespace turn
