/*
 * Turns on strict path-MTU discovery through the IPv4 or IPv6 option, chosen by the socket's local
 * address; an unreadable address leaves the socket unchanged.
 */
#include "turn/engine/dont_fragment.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace turn {

void setDontFragment(boost::asio::ip::udp::socket& socket) {
  int on = IP_PMTUDISC_DO;
  boost::system::error_code ec;
  auto local = socket.local_endpoint(ec);
  if (ec) return;
  if (local.address().is_v4()) setsockopt(socket.native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &on, sizeof on);
  else setsockopt(socket.native_handle(), IPPROTO_IPV6, IPV6_MTU_DISCOVER, &on, sizeof on);
}

}  // namespace turn
