/*
 * Reads one datagram per receive() into a single buffer that from() and data() expose. As the
 * capacity is 1, readRelay sees a full batch after each datagram and reads on until a read returns
 * 0 or its own limit is reached.
 */
#include "common/crypto.h"
#include "turn/engine/datagram_batch.h"

namespace turn {

// One datagram per system call where recvmmsg is missing.
struct DatagramBatch::Buffers {
  Bytes buf = Bytes(65536);
  size_t len = 0;
  boost::asio::ip::udp::endpoint from;
};

DatagramBatch::DatagramBatch() : buffers_(std::make_unique<Buffers>()) {}
DatagramBatch::~DatagramBatch() = default;

size_t DatagramBatch::receive(boost::asio::ip::udp::socket& socket, boost::system::error_code& ec) {
  boost::system::error_code error;
  buffers_->len = socket.receive_from(boost::asio::buffer(buffers_->buf), buffers_->from, 0, error);
  // An empty socket leaves `ec` untouched, so callers can tell it from a failure. This needs a
  // non-blocking socket; a blocking one would wait above.
  if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) return 0;
  if (error) ec = error;
  return error ? 0 : 1;
}

const boost::asio::ip::udp::endpoint& DatagramBatch::from(size_t) const { return buffers_->from; }

std::span<const uint8_t> DatagramBatch::data(size_t) const { return {buffers_->buf.data(), buffers_->len}; }

size_t DatagramBatch::capacity() const { return 1; }

}  // namespace turn
