#pragma once
// The relay's listening UDP socket: every client's datagrams arrive on it, so it is
// read in bursts, and another socket's turn comes after a bounded number of them.
// What goes out through it is gathered and sent in batches too.
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/crypto.h"

#include <boost/asio/ip/udp.hpp>

namespace turn {

class UdpListener {
public:
  using Handler = std::function<void(const boost::asio::ip::udp::endpoint& from, std::span<const uint8_t> datagram)>;

  // `socket` must outlive the listener; the handler runs on the socket's event loop.
  UdpListener(boost::asio::ip::udp::socket& socket, Handler handler);
  ~UdpListener();

  // Sets the buffers and waits for datagrams until the socket is closed. `owner` is
  // kept alive while a wait is pending.
  void start(std::shared_ptr<void> owner);

  // Queues a datagram for `to`; it leaves at the next flush(), or at once when the
  // batch is full. A full socket buffer drops it, like the network would.
  void send(const boost::asio::ip::udp::endpoint& to, Bytes datagram);
  // Sends what is queued. Called after every burst of work that may have queued.
  void flush();

private:
  void doWait(std::shared_ptr<void> owner);
  // Reads what is queued, at most a burst; the one platform-specific step.
  void readBurst();

  struct Buffers;  // per platform
  boost::asio::ip::udp::socket& socket_;
  Handler handler_;
  std::unique_ptr<Buffers> buffers_;
  std::vector<std::pair<boost::asio::ip::udp::endpoint, Bytes>> outbox_;
};

// Datagrams sent in one system call at most.
constexpr size_t kSendBatch = 32;

// Datagrams read per wake-up before other sockets get their turn.
constexpr int kReadBatch = 64;

}  // namespace turn
