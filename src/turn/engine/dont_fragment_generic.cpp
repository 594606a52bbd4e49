#include "turn/engine/dont_fragment.h"

namespace turn {

// No portable per-socket DF switch: the datagrams go out as the system sends them.
void setDontFragment(boost::asio::ip::udp::socket&) {}

}  // namespace turn
