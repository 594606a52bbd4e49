#include "common/crypto.h"
#include "turn/udp_listener.h"

namespace turn {

// One datagram per system call where recvmmsg is missing.
struct UdpListener::Buffers {
  Bytes buf = Bytes(65536);
};

UdpListener::UdpListener(boost::asio::ip::udp::socket& socket, Handler handler)
    : socket_(socket), handler_(std::move(handler)), buffers_(std::make_unique<Buffers>()) {}

UdpListener::~UdpListener() = default;

void UdpListener::readBurst() {
  for (int i = 0; i < kReadBatch && socket_.is_open(); ++i) {
    boost::asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    size_t n = socket_.receive_from(boost::asio::buffer(buffers_->buf), from, 0, ec);
    if (ec == boost::asio::error::connection_refused) continue;  // an ICMP error
    if (ec) return;
    handler_(from, {buffers_->buf.data(), n});
  }
}

// One datagram per system call where sendmmsg is missing.
void UdpListener::flush() {
  boost::system::error_code ec;
  for (auto& [to, datagram] : outbox_) socket_.send_to(boost::asio::buffer(datagram), to, 0, ec);
  outbox_.clear();
}

}  // namespace turn
