/*
 * Binds the UDP sockets that carry relayed traffic, drawing random ports until one binds or ten
 * draws have failed. A pair is handed out whole or not at all, and failures come back as a Result.
 */
#include "turn/engine/relay_ports.h"

#include <random>
#include <string>

#include "turn/engine/socket_open.h"

namespace turn {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

Result<udp::socket> bindRelay(asio::io_context& io, const udp::endpoint& at) {
  boost::system::error_code ec;
  udp::socket socket(io);
  // Each step runs only while `ec` is clear, so the first failure is the one returned, and the
  // local socket closes on the way out.
  openCloseOnExec(socket, at.protocol(), ec);
  if (!ec) socket.bind(at, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return fail(ec);
  return socket;
}

}  // namespace

Result<RelayAddressGenerator::Relay> RelayAddressGenerator::allocate(asio::io_context& io, bool even,
                                                                     bool reserveNext) const {
  // One generator per thread, since concurrent callers could not share its state without a lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  int low = minPort, high = reserveNext ? maxPort - 1 : maxPort;
  if (even) low += low % 2;
  // For 49153-49160 with both flags, `low` is 49154 and `high` 49159: three choices, 49154, 49156
  // and 49158.
  int choices = even ? (high - low) / 2 + 1 : high - low + 1;
  if (choices < 1) return fail("no relay port fits in " + std::to_string(minPort) + "-" + std::to_string(maxPort));
  std::uniform_int_distribution<int> pick(0, choices - 1);
  Error last{"no relay port free", {}};
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto port = static_cast<uint16_t>(low + pick(rng) * (even ? 2 : 1));
    auto socket = bindRelay(io, udp::endpoint(bindIP, port));
    if (!socket) {
      last = socket.error();
      continue;
    }
    Relay relay{std::move(*socket), udp::endpoint(publicIP, port), std::nullopt};
    if (reserveNext) {
      auto next = bindRelay(io, udp::endpoint(bindIP, static_cast<uint16_t>(port + 1)));
      if (!next) {
        last = next.error();
        // Dropping `relay` here closes the first socket too, so its port is free again.
        continue;
      }
      relay.next.emplace(std::move(*next));
    }
    return relay;
  }
  return fail("no relay port free in " + std::to_string(minPort) + "-" + std::to_string(maxPort) +
              ": " + last.message);
}

}  // namespace turn
