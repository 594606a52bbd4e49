#pragma once
// The relay under test on loopback, started from a ServerConfig with a recording quota
// and allocation callbacks, plus UDP peers and request helpers for its tests.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <boost/asio/ssl/context.hpp>

#include "common/hostport.h"
#include "support/test_support.h"
#include "turn/cert.h"
#include "turn/engine/allocation.h"
#include "turn/engine/auth.h"
#include "turn/engine/server.h"
#include "turn/proto/stun.h"
#include "turn_test_client.h"

namespace turn_test {

inline stun::Address peerAddress(const udp::endpoint& e) { return {e.address(), e.port()}; }

inline auto withPeer(const udp::endpoint& peer) {
  return [peer](stun::Builder& b) { b.addXorAddress(stun::attr::XorPeerAddress, peerAddress(peer)); };
}

inline auto withChannel(uint16_t channel, const udp::endpoint& peer) {
  return [=](stun::Builder& b) {
    const uint8_t number[] = {static_cast<uint8_t>(channel >> 8), static_cast<uint8_t>(channel), 0, 0};
    b.add(stun::attr::ChannelNumber, number);
    b.addXorAddress(stun::attr::XorPeerAddress, peerAddress(peer));
  };
}

inline auto withLifetime(uint32_t seconds) {
  return [=](stun::Builder& b) { b.addUint32(stun::attr::Lifetime, seconds); };
}

class RelayTest : public ::testing::Test {
protected:
  void SetUp() override { startRelay(); }
  void TearDown() override {
    if (server_) {
      ASSERT_TRUE(server_->close());
    }
  }

  void startRelay(bool allowLoopback = true, turn::StreamLimits limits = {},
                  std::shared_ptr<asio::ssl::context> tls = nullptr, unsigned threads = 1) {
    auto io = std::make_shared<asio::io_context>();
    relayIo = io;
    auto loopback = ip::make_address("127.0.0.1");
    turn::ServerConfig config;
    config.io = io;
    // Further threads bind sockets of their own beside these: only with SO_REUSEPORT.
    udp::socket socket(*io);
    socket.open(udp::v4());
    if (threads > 1) socket.set_option(turn::ReusePort(true));
    socket.bind(udp::endpoint(loopback, 0));
    config.udp.emplace(std::move(socket));
    auto listening = [&](tcp::endpoint at) {
      tcp::acceptor a(*io);
      a.open(at.protocol());
      a.set_option(tcp::acceptor::reuse_address(true));
      if (threads > 1) a.set_option(turn::ReusePort(true));
      a.bind(at);
      a.listen();
      return a;
    };
    tcp::acceptor acceptor = listening(tcp::endpoint(loopback, 0));
    config.listeners.push_back({std::move(acceptor), nullptr});
    if (tls) {
      tcp::acceptor secure = listening(tcp::endpoint(loopback, 0));
      tlsPort = secure.local_endpoint().port();
      config.listeners.push_back({std::move(secure), tls});
    }
    config.settings.limits = limits;
    config.threads = threads;
    std::mt19937 rng{std::random_device{}()};
    minPort = static_cast<uint16_t>(20000 + rng() % 30000);
    config.settings.relays = {loopback, loopback, minPort, static_cast<uint16_t>(minPort + 50)};
    config.settings.realm = kRealm;
    config.settings.auth = turn::timeWindowedAuthHandler(kSecret, turn::Logger());
    config.settings.quota = [this](const std::string&, const std::string&, const udp::endpoint&) {
      return allowAllocations.load();
    };
    config.settings.onAllocationCreated = [this](const turn::AllocationEvent& e) {
      std::lock_guard lock(mu);
      created.push_back(std::string(e.protocol) + " " + joinHostPort(e.client.address(), e.client.port()) + " " +
                        e.username + " " + joinHostPort(e.relayed.address(), e.relayed.port()));
    };
    config.settings.onAllocationDeleted = [this](const turn::AllocationEvent& e) {
      std::lock_guard lock(mu);
      deleted.push_back(std::string(e.protocol) + " " + joinHostPort(e.client.address(), e.client.port()));
    };
    config.settings.allowLoopbackPeers = allowLoopback;
    clock = std::make_shared<turn::RelayClock>();
    config.settings.clock = clock;
    if (adjust) adjust(config.settings);
    udpAddr = config.udp->local_endpoint();
    tcpPort = config.listeners[0].acceptor.local_endpoint().port();
    auto server = turn::Server::start(std::move(config));
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
  }

  void restartRelay(bool allowLoopback, turn::StreamLimits limits = {},
                    std::shared_ptr<asio::ssl::context> tls = nullptr, unsigned threads = 1) {
    ASSERT_TRUE(server_->close());
    startRelay(allowLoopback, limits, tls, threads);
  }

  udp::endpoint tcpAddr() const { return {udpAddr.address(), tcpPort}; }

  // Runs `queue` while the relay's event loop is held up, so what it sends piles up
  // on the relay's sockets, and lets the loop go on afterwards.
  // The relay's side holds its own references: it may still be leaving wait() when
  // this returns.
  void whileRelayIsBusy(const std::function<void()>& queue) {
    auto held = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    auto isHeld = held->get_future();
    asio::post(*relayIo, [held, released = release->get_future().share()] {
      held->set_value();
      released.wait();
    });
    isHeld.wait();
    queue();
    release->set_value();
  }

  size_t deletedCount() {
    std::lock_guard lock(mu);
    return deleted.size();
  }

  asio::io_context io;  // the test's own sockets
  // Changes the settings of the relays started from now on.
  std::function<void(turn::ServerSettings&)> adjust;
  std::shared_ptr<turn::RelayClock> clock;  // the relay's time, for the test to move
  std::unique_ptr<turn::Server> server_;
  std::shared_ptr<asio::io_context> relayIo;  // the relay's (first) event loop
  udp::endpoint udpAddr;
  uint16_t tcpPort = 0;
  uint16_t tlsPort = 0;
  uint16_t minPort = 0;
  std::atomic<bool> allowAllocations{true};
  std::mutex mu;
  std::vector<std::string> created, deleted;
};

// A peer somewhere on the internet, here a UDP socket on loopback.
struct Peer {
  explicit Peer(asio::io_context& io, const char* host = "127.0.0.1")
      : socket(io, udp::endpoint(ip::make_address(host), 0)) {
    setReceiveTimeout(socket.native_handle(), 2s);
  }
  std::string receive(udp::endpoint* from = nullptr) {
    if (!readableWithin(socket.native_handle(), 2s)) return {};
    char buf[2048];
    udp::endpoint sender;
    boost::system::error_code ec;
    size_t n = socket.receive_from(asio::buffer(buf), sender, 0, ec);
    if (ec) return {};
    if (from) *from = sender;
    return std::string(buf, n);
  }
  udp::endpoint endpoint() { return socket.local_endpoint(); }
  udp::socket socket;
};

}  // namespace turn_test
