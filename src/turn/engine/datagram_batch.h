#pragma once
// Reading UDP sockets a batch at a time: recvmmsg takes what a socket has queued in
// one system call, which is most of the cost of a datagram where system calls are
// dear. One batch's buffers serve every socket of an event loop, one read at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/ip/udp.hpp>

namespace turn {

class DatagramBatch {
public:
  DatagramBatch();
  ~DatagramBatch();
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // Reads what `socket` has queued, at most capacity() datagrams, without waiting;
  // none when it has nothing. Fewer than capacity() means the socket was empty
  // then. A failed read (an ICMP error reported on the socket, or a closed socket)
  // returns none and sets `ec`. The datagrams stay valid until the next receive().
  size_t receive(boost::asio::ip::udp::socket& socket, boost::system::error_code& ec);

  const boost::asio::ip::udp::endpoint& from(size_t i) const;
  std::span<const uint8_t> data(size_t i) const;
  size_t capacity() const;

private:
  struct Buffers;  // per platform
  std::unique_ptr<Buffers> buffers_;
};

}  // namespace turn
