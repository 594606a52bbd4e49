#pragma once
// The relay's listening UDP socket: every client's datagrams arrive on it, so it is
// read in bursts, and another socket's turn comes after a bounded number of them.
#include <functional>
#include <memory>
#include <span>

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

private:
  void doWait(std::shared_ptr<void> owner);
  // Reads what is queued, at most a burst; the one platform-specific step.
  void readBurst();

  struct Buffers;  // per platform
  boost::asio::ip::udp::socket& socket_;
  Handler handler_;
  std::unique_ptr<Buffers> buffers_;
};

// Datagrams read per wake-up before other sockets get their turn.
constexpr int kReadBatch = 64;

}  // namespace turn
