#pragma once
// DONT-FRAGMENT on a relay socket (RFC 5766 section 14.8): datagrams to peers go
// out with the DF bit set. Where the system offers no per-socket switch it is a
// no-op; the client loses only the hint.
#include <boost/asio/ip/udp.hpp>

namespace turn {

void setDontFragment(boost::asio::ip::udp::socket& socket);

}  // namespace turn
