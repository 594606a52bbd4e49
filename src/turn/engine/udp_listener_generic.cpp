#include "common/crypto.h"
#include "turn/engine/udp_listener.h"

namespace turn {

// One datagram per system call where sendmmsg is missing.
void UdpListener::flush() {
  boost::system::error_code ec;
  for (auto& [to, datagram] : outbox_) socket_.send_to(boost::asio::buffer(datagram), to, 0, ec);
  outbox_.clear();
}

}  // namespace turn
