#include <array>
#include <cerrno>

#include <sys/socket.h>

#include "common/crypto.h"
#include "turn/engine/udp_listener.h"

namespace turn {

// sendmmsg hands the kernel a whole batch of answers and relayed datagrams in one
// call. A datagram the kernel will not take (buffer full, unreachable) is dropped,
// and the rest of the batch still goes.
void UdpListener::flush() {
  if (outbox_.empty()) return;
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
