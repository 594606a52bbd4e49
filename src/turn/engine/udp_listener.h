#pragma once
// The relay's listening UDP socket: every client's datagrams arrive on it, so it is
// read in batches, and another socket's turn comes after a bounded number of them.
// What goes out through it is gathered and sent in batches too.
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "common/crypto.h"
#include "turn/engine/datagram_batch.h"
#include "turn/engine/readable_wait.h"

namespace turn {

class UdpListener {
public:
  using Handler = std::function<void(const boost::asio::ip::udp::endpoint& from, std::span<const uint8_t> datagram)>;

  // `socket`, `batch` and `waits` must outlive the listener; the batch may serve the
  // loop's other sockets between two of the listener's reads. The handler runs on
  // the socket's event loop.
  UdpListener(boost::asio::ip::udp::socket& socket, DatagramBatch& batch, ReadableWaits& waits, Handler handler);

  // Sets the buffers and reads datagrams until the socket is closed. `owner` is
  // kept alive while a read is due.
  void start(std::shared_ptr<void> owner);

  // Queues a datagram for `to`; it leaves at the next flush(), or at once when the
  // batch is full. A full socket buffer drops it, like the network would.
  void send(const boost::asio::ip::udp::endpoint& to, Bytes datagram);
  // Sends what is queued. Called after every burst of work that may have queued.
  void flush();

private:
  void wait(std::shared_ptr<void> owner);
  void serve(std::shared_ptr<void> owner);
  // Reads at most kReadBatch datagrams; true when the socket was found empty.
  bool readBurst();

  boost::asio::ip::udp::socket& socket_;
  DatagramBatch& batch_;
  ReadableWaits& waits_;
  Handler handler_;
  std::vector<std::pair<boost::asio::ip::udp::endpoint, Bytes>> outbox_;
};

// Datagrams sent in one system call at most.
constexpr size_t kSendBatch = 32;

// Datagrams read from one socket per turn before other sockets get theirs.
constexpr size_t kReadBatch = 64;

}  // namespace turn
