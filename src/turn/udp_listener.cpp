#include "turn/udp_listener.h"

namespace turn {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

constexpr int kListenerBuffer = 4 << 20;

}  // namespace

void UdpListener::start(std::shared_ptr<void> owner) {
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  // Every client's traffic arrives on this one socket; the default buffer of about
  // 200 KiB overflows in a burst while the loop is busy elsewhere. The kernel caps
  // the request at its rmem_max.
  socket_.set_option(asio::socket_base::receive_buffer_size(kListenerBuffer), ec);
  socket_.set_option(asio::socket_base::send_buffer_size(kListenerBuffer), ec);
  doWait(std::move(owner));
}

void UdpListener::doWait(std::shared_ptr<void> owner) {
  socket_.async_wait(udp::socket::wait_read, [this, owner = std::move(owner)](auto ec) mutable {
    if (ec || !socket_.is_open()) return;
    readBurst();
    flush();
    doWait(std::move(owner));
  });
}

void UdpListener::send(const udp::endpoint& to, Bytes datagram) {
  outbox_.emplace_back(to, std::move(datagram));
  if (outbox_.size() >= kSendBatch) flush();
}

}  // namespace turn
