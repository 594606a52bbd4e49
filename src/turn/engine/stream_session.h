#pragma once
// A TURN client's TCP or TLS connection (RFC 5766 section 2.1, RFC 6062 framing of
// section 11.5): STUN messages and padded ChannelData back to back. Reads, writes
// and a TLS handshake each run under a deadline; a connection that misses one, or
// sends bytes that frame as neither, is closed.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "common/crypto.h"
#include "common/result.h"

namespace turn {

struct RelayedAllocation;

// Every stream byte comes from the internet: connections, their share per client
// address, their time to authenticate and their queued memory are bounded.
struct StreamLimits {
  size_t maxConnections = 1024;
  // One client address holds at most this many of them.
  size_t maxPerAddress = 256;
  // A connection must authenticate a request this long after it was accepted, however
  // many bytes it sends meanwhile; at the bound such connections go first, oldest first.
  std::chrono::milliseconds authTimeout{15'000};
  // A connection without an allocation that completes no frame for this long is closed.
  std::chrono::milliseconds idleTimeout{60'000};
  // A TLS client that has not finished its handshake by then is cut off.
  std::chrono::milliseconds handshakeTimeout{10'000};
  // A client that takes longer than this to take one queued write is cut off.
  std::chrono::milliseconds writeTimeout{30'000};
  // Memory (not only payload) queued for a client; over half of it the connection's
  // requests are no longer read, and what does not fit is dropped, as on UDP.
  size_t maxQueue = 256 << 10;
};

class StreamConnection;

// What a connection reports to the relay, on the relay's event loop.
class StreamOwner {
public:
  virtual void onStreamFrame(const std::shared_ptr<StreamConnection>& conn, std::span<const uint8_t> frame) = 0;
  virtual void onStreamClosed(const std::shared_ptr<StreamConnection>& conn) = 0;

protected:
  ~StreamOwner() = default;
};

class StreamConnection : public std::enable_shared_from_this<StreamConnection> {
public:
  virtual ~StreamConnection() = default;
  // Queues a frame; a reader too far behind loses it, as on UDP.
  virtual void write(Bytes frame) = 0;
  // Closes once and tells the owner.
  virtual void close() = 0;

  boost::asio::ip::udp::endpoint remote, local;
  bool authenticated = false;  // set by the relay when a request passed authentication
  // Whether it holds an allocation; read by the other threads when they need room.
  std::atomic<bool> established{false};
  std::shared_ptr<RelayedAllocation> allocation;  // RFC 5766 section 2.1: one per connection
};

// Starts reading (after the handshake when `tls` is set) on an accepted socket. The
// connection keeps `owner` alive until it is closed. Fails when the socket has no
// addresses any more (the client went away before it was taken).
Result<std::shared_ptr<StreamConnection>> startStreamSession(std::shared_ptr<StreamOwner> owner, const StreamLimits& limits,
                                                     boost::asio::ip::tcp::socket socket,
                                                     boost::asio::ssl::context* tls);

}  // namespace turn
