#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/socket.h>

#include "common/crypto.h"
#include "turn/udp_listener.h"

namespace turn {

namespace {

constexpr int kBatch = 16;

}  // namespace

// recvmmsg takes a burst of client datagrams in one system call, which is most of
// the cost of a datagram where system calls are dear.
struct UdpListener::Buffers {
  Buffers() : bufs(kBatch, Bytes(65536)) {
    for (int i = 0; i < kBatch; ++i) {
      iovs[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }
  std::vector<Bytes> bufs;
  std::array<iovec, kBatch> iovs{};
  std::array<sockaddr_storage, kBatch> addrs{};
  std::array<mmsghdr, kBatch> msgs{};
};

UdpListener::UdpListener(boost::asio::ip::udp::socket& socket, Handler handler)
    : socket_(socket), handler_(std::move(handler)), buffers_(std::make_unique<Buffers>()) {}

UdpListener::~UdpListener() = default;

void UdpListener::readBurst() {
  Buffers& in = *buffers_;
  for (int round = 0; round < kReadBatch / kBatch; ++round) {
    int n = recvmmsg(socket_.native_handle(), in.msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && socket_.is_open()) continue;  // an ICMP error
      return;
    }
    for (int i = 0; i < n; ++i) {
      boost::asio::ip::udp::endpoint from;
      size_t len = std::min<size_t>(in.msgs[i].msg_hdr.msg_namelen, from.capacity());
      std::memcpy(from.data(), &in.addrs[i], len);
      from.resize(len);
      handler_(from, {in.bufs[i].data(), in.msgs[i].msg_len});
      in.msgs[i].msg_hdr.msg_namelen = sizeof in.addrs[i];
      if (!socket_.is_open()) return;
    }
    if (n < kBatch) return;
  }
}

// sendmmsg hands the kernel a whole batch of answers and relayed datagrams in one
// call. A datagram the kernel will not take (buffer full, unreachable) is dropped,
// and the rest of the batch still goes.
void UdpListener::flush() {
  std::array<mmsghdr, kSendBatch> msgs{};
  std::array<iovec, kSendBatch> iovs{};
  size_t queued = outbox_.size(), done = 0;
  for (size_t i = 0; i < queued; ++i) {
    auto& [to, datagram] = outbox_[i];
    iovs[i] = {datagram.data(), datagram.size()};
    msgs[i].msg_hdr.msg_name = to.data();
    msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  while (done < queued && socket_.is_open()) {
    int n = sendmmsg(socket_.native_handle(), msgs.data() + done, static_cast<unsigned>(queued - done), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    done += n > 0 ? static_cast<size_t>(n) : 1;  // skip the datagram that failed
  }
  outbox_.clear();
}

}  // namespace turn
