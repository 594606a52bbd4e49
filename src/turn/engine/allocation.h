#pragma once
// The protocol state of TURN allocations as plain objects (RFC 5766 sections 5, 8,
// 9 and 11): an allocation's identity, lifetime, permissions and channel bindings,
// and the relay ports held back by EVEN-PORT. No event loop and no clock of their
// own: callers pass the time, so a test can drive them without sockets or waiting.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "common/crypto.h"
#include "turn/proto/stun.h"

namespace turn {

using Clock = std::chrono::steady_clock;

// RFC 5766 sections 2.2, 8 and 11: allocation, permission and channel lifetimes.
constexpr std::chrono::seconds kDefaultLifetime{600};
constexpr std::chrono::seconds kMaxLifetime{3600};
constexpr std::chrono::seconds kPermissionLifetime{300};
constexpr std::chrono::seconds kChannelLifetime{600};
// Permissions one allocation may hold; more are refused with 508.
constexpr size_t kMaxPermissions = 1024;

// The LIFETIME a request asks for, capped at kMaxLifetime; kDefaultLifetime when absent.
std::chrono::seconds requestedLifetime(const stun::Message& m);

class Allocation {
public:
  using Endpoint = boost::asio::ip::udp::endpoint;
  using Address = boost::asio::ip::address;

  Endpoint client;   // the 5-tuple's client side (streams too)
  Endpoint server;   // our address the client reached
  Endpoint relayed;  // the relayed transport address handed out
  bool stream = false;
  std::string username, realm;
  Bytes key;  // signs every response of this allocation
  stun::TransactionId allocateId{};
  Bytes allocateResponse;  // resent when the Allocate is retransmitted
  Clock::time_point expires{};

  const char* protocol() const { return stream ? "TCP" : "UDP"; }

  // Whether `peer` has a permission that has not expired (section 8).
  bool permitted(const Address& peer, Clock::time_point now) const;
  // Installs or refreshes a permission for every peer (section 9.2): all or none.
  // 0, or 508 when they would exceed kMaxPermissions. Expired entries go on the way.
  int permit(std::span<const Address> peers, Clock::time_point now);
  // Binds `channel` to `peer`, or refreshes the binding, and installs or refreshes
  // the peer's permission (section 11.2). 0, 400 when the channel is bound to another
  // peer or the peer to another channel, or 508 when no permission fits.
  int bindChannel(uint16_t channel, const Endpoint& peer, Clock::time_point now);
  // The peer of a channel whose binding has not expired.
  std::optional<Endpoint> channelPeer(uint16_t channel, Clock::time_point now) const;
  // The live channel bound to `peer`.
  std::optional<uint16_t> channelOf(const Endpoint& peer, Clock::time_point now) const;

private:
  void prunePermissions(Clock::time_point now);
  void pruneChannels(Clock::time_point now);

  struct Channel {
    Endpoint peer;
    Clock::time_point expires;
  };
  std::map<Address, Clock::time_point> permissions_;
  std::map<uint16_t, Channel> channels_;
  std::map<Endpoint, uint16_t> channelByPeer_;
};

// Relay sockets held back for a later Allocate that names their RESERVATION-TOKEN
// (RFC 5766 section 6.2). The token may come back over another 5-tuple, and so to
// another thread of the relay: the table is shared and thread-safe, and holds the
// sockets as bare descriptors that the taker wraps on its own event loop.
class Reservations {
public:
  using Socket = boost::asio::ip::udp::socket;
  using Endpoint = boost::asio::ip::udp::endpoint;
  // RFC 5766 section 6.2: a port reserved by EVEN-PORT is held for about 30 seconds.
  static constexpr std::chrono::seconds kLifetime{30};
  static constexpr size_t kMax = 1024;

  struct Held {
    Socket socket;
    Endpoint relayed;
    Endpoint owner;  // the client that reserved it; the port counts against its quota
  };

  explicit Reservations(Clock::duration lifetime = kLifetime) : lifetime_(lifetime) {}
  Reservations(const Reservations&) = delete;
  Reservations& operator=(const Reservations&) = delete;
  ~Reservations() { clear(); }

  struct Added {
    uint64_t token;  // random
    // Set for exactly one of the adds while no expiry timer runs: that caller arms
    // one for lifetime() after `now`, and keeps it going with expire()'s `next`.
    bool armTimer;
  };
  Clock::duration lifetime() const { return lifetime_; }
  // Keeps the socket until lifetime() after `now`.
  Added add(Socket socket, const Endpoint& relayed, const Endpoint& owner, Clock::time_point now);
  // The client that holds a live token.
  std::optional<Endpoint> ownerOf(uint64_t token, Clock::time_point now) const;
  // Hands out and forgets the socket of a live token, as a socket of `io`.
  std::optional<Held> take(uint64_t token, Clock::time_point now, boost::asio::io_context& io);
  struct Expired {
    std::vector<Endpoint> owners;
    // When the next held socket's time is up; none ends the timer's duty, and the
    // next add() arms one again. Decided under the same lock as add()'s `armTimer`,
    // so adds on other threads never find the table without a timer.
    std::optional<Clock::time_point> next;
  };
  // Closes the sockets whose time is up, for the expiry timer.
  Expired expire(Clock::time_point now);
  bool full() const;
  size_t size() const;
  // Closes every held socket; returns their owners.
  std::vector<Endpoint> clear();

private:
  struct Entry {
    int fd;
    boost::asio::ip::udp protocol;
    Endpoint relayed, owner;
    Clock::time_point expires;
  };
  std::vector<Endpoint> closeExpired(Clock::time_point now);

  const Clock::duration lifetime_;
  mutable std::mutex mu_;
  std::map<uint64_t, Entry> held_;
  bool timerArmed_ = false;
};

}  // namespace turn
