#pragma once
// Relay port selection (RFC 5766 section 6.2): each allocation gets a UDP socket of
// its own, bound to a port picked at random from the configured range.
#include <cstdint>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/result.h"

namespace turn {

// Picks relay ports: uniformly at random in [minPort, maxPort], bound on `bindIP`,
// up to ten tries; the relayed address advertised to clients is `publicIP` with the port.
struct RelayAddressGenerator {
  boost::asio::ip::address publicIP;
  boost::asio::ip::address bindIP;
  uint16_t minPort = 0;
  uint16_t maxPort = 0;

  struct Relay {
    boost::asio::ip::udp::socket socket;
    boost::asio::ip::udp::endpoint relayed;
    // With `reserveNext`: the socket of the following port, held for a later allocation.
    std::optional<boost::asio::ip::udp::socket> next;
  };
  // `even` asks for an even port (RFC 5766 EVEN-PORT); `reserveNext` also binds port + 1.
  Result<Relay> allocate(boost::asio::io_context& io, bool even = false, bool reserveNext = false) const;
};

}  // namespace turn
