/*
 * Fills up to kBatch slots with one recvmmsg call and exposes them by index. Buffers wires
 * headers, vectors and addresses together once, and the headers point into its own arrays, so it
 * must not be copied or moved. from(i) and data(i) are meaningful only for i below the count
 * receive() last returned.
 */
#include <array>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>

#include "turn/engine/datagram_batch.h"

namespace turn {

namespace {

constexpr size_t kBatch = 16;
constexpr size_t kMaxDatagram = 65536;

}  // namespace

// The slots are left uninitialised: a page of one is only made resident by the
// datagrams that reach it, so small datagrams cost a page per slot, not 64 KiB.
struct DatagramBatch::Buffers {
  Buffers() : bytes(new uint8_t[kBatch * kMaxDatagram]) {
    for (size_t i = 0; i < kBatch; ++i) {
      // Slot 3, for example, starts at byte 196608; data() repeats this arithmetic.
      iovs[i] = {bytes.get() + i * kMaxDatagram, kMaxDatagram};
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }
  std::unique_ptr<uint8_t[]> bytes;
  std::array<iovec, kBatch> iovs{};
  std::array<sockaddr_storage, kBatch> addrs{};
  std::array<mmsghdr, kBatch> msgs{};
  std::array<boost::asio::ip::udp::endpoint, kBatch> from{};
};

DatagramBatch::DatagramBatch() : buffers_(std::make_unique<Buffers>()) {}
DatagramBatch::~DatagramBatch() = default;

size_t DatagramBatch::receive(boost::asio::ip::udp::socket& socket, boost::system::error_code& ec) {
  Buffers& in = *buffers_;
  // The kernel overwrites this length with the sender's, 16 for IPv4. Without the reset a later
  // IPv6 address in the same slot would be cut short.
  for (auto& m : in.msgs) m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
  int n = recvmmsg(socket.native_handle(), in.msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
  if (n < 0) {
    // An empty queue is no error: `ec` stays as it was and the count is 0.
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, boost::system::system_category());
    return 0;
  }
  for (int i = 0; i < n; ++i) {
    auto& from = in.from[i];
    // resize() throws on a length above capacity(), hence the cap.
    size_t len = std::min<size_t>(in.msgs[i].msg_hdr.msg_namelen, from.capacity());
    std::memcpy(from.data(), &in.addrs[i], len);
    from.resize(len);
  }
  return static_cast<size_t>(n);
}

const boost::asio::ip::udp::endpoint& DatagramBatch::from(size_t i) const { return buffers_->from[i]; }

std::span<const uint8_t> DatagramBatch::data(size_t i) const {
  return {buffers_->bytes.get() + i * kMaxDatagram, buffers_->msgs[i].msg_len};
}

size_t DatagramBatch::capacity() const { return kBatch; }

}  // namespace turn
