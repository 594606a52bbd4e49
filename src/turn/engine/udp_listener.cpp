#include "turn/engine/udp_listener.h"

#include <boost/asio/post.hpp>

namespace turn {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

constexpr int kListenerBuffer = 4 << 20;

}  // namespace

UdpListener::UdpListener(udp::socket& socket, DatagramBatch& batch, ReadableWaits& waits, Handler handler)
    : socket_(socket), batch_(batch), waits_(waits), handler_(std::move(handler)) {}

void UdpListener::start(std::shared_ptr<void> owner) {
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  // Every client's traffic arrives on this one socket; the default buffer of about
  // 200 KiB overflows in a burst while the loop is busy elsewhere. The kernel caps
  // the request at its rmem_max.
  socket_.set_option(asio::socket_base::receive_buffer_size(kListenerBuffer), ec);
  socket_.set_option(asio::socket_base::send_buffer_size(kListenerBuffer), ec);
  wait(std::move(owner));
}

void UdpListener::wait(std::shared_ptr<void> owner) {
  waits_.wait(socket_, [this, owner = std::move(owner)](auto ec) mutable {
    if (!ec && socket_.is_open()) serve(std::move(owner));
  });
}

// A socket left with datagrams after a full turn is read again once the loop has
// seen to everything else; an empty one waits for the next datagram.
void UdpListener::serve(std::shared_ptr<void> owner) {
  bool empty = readBurst();
  flush();
  if (!socket_.is_open()) return;
  if (empty) return wait(std::move(owner));
  asio::post(socket_.get_executor(), [this, owner = std::move(owner)]() mutable {
    if (socket_.is_open()) serve(std::move(owner));
  });
}

bool UdpListener::readBurst() {
  for (size_t read = 0; read < kReadBatch;) {
    boost::system::error_code ec;
    size_t n = batch_.receive(socket_, ec);
    if (ec == asio::error::connection_refused) {  // an ICMP error, reported once
      ++read;
      continue;
    }
    if (ec) return true;
    for (size_t i = 0; i < n; ++i) {
      handler_(batch_.from(i), batch_.data(i));
      if (!socket_.is_open()) return true;
    }
    if (n < batch_.capacity()) return true;
    read += n;
  }
  return false;
}

void UdpListener::send(const udp::endpoint& to, Bytes datagram) {
  outbox_.emplace_back(to, std::move(datagram));
  if (outbox_.size() >= kSendBatch) flush();
}

}  // namespace turn
