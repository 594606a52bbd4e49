// The relay's TCP and TLS connections: deadlines on handshakes, reads and writes,
// and the bound on their number.
#include "turn_server_fixture.h"

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using udp = ip::udp;
using tcp = ip::tcp;
using namespace std::chrono_literals;

namespace {

using namespace turn_test;

// Whether the relay has closed this connection: a read ends with EOF (or a reset)
// within the socket's receive time-out instead of timing out.
bool closedByRelay(tcp::socket& s) {
  char byte;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&byte, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

tcp::socket connectTo(asio::io_context& io, uint16_t port, std::chrono::milliseconds timeout = 3s) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(ip::make_address("127.0.0.1"), port));
  setReceiveTimeout(s.native_handle(), timeout);
  return s;
}

TEST_F(RelayTest, StalledStreamsAreCutOffWithoutHoldingUpOthers) {
  TempDir dir;
  ScopedEnv config("KELVRA_CONFIG_DIR", dir.path());
  auto cert = turn::ensureSelfSignedCert();
  ASSERT_TRUE(cert);
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  tls->use_certificate_chain_file(cert->certFile);
  tls->use_private_key_file(cert->keyFile, asio::ssl::context::pem);
  turn::StreamLimits limits;
  limits.idleTimeout = 400ms;
  limits.handshakeTimeout = 400ms;
  restartRelay(true, limits, tls);

  auto silentTls = connectTo(io, tlsPort);          // never says hello
  auto halfMessage = connectTo(io, tcpPort);        // half a STUN header, then nothing
  const uint8_t half[] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12};
  asio::write(halfMessage, asio::buffer(half));
  Client withAllocation(io, tcpAddr(), /*overTcp=*/true);
  ASSERT_EQ(Client::errorCode(withAllocation.allocate()), 0);

  // Meanwhile everyone else is served.
  Client other(io, udpAddr);
  EXPECT_EQ(Client::errorCode(other.request(stun::method::Binding, [](stun::Builder&) {}, false)), 0);

  EXPECT_TRUE(closedByRelay(silentTls));
  EXPECT_TRUE(closedByRelay(halfMessage));
  // A connection that carries an allocation outlives the idle time-out.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(Client::errorCode(withAllocation.request(stun::method::Refresh, withLifetime(600))), 0);
}

TEST_F(RelayTest, AStreamClientThatStopsReadingIsCutOff) {
  turn::StreamLimits limits;
  limits.writeTimeout = 300ms;
  restartRelay(true, limits);
  Client c(io, tcpAddr(), /*overTcp=*/true);
  auto alloc = c.allocate();
  ASSERT_EQ(Client::errorCode(alloc), 0);
  Peer peer(io);
  ASSERT_EQ(Client::errorCode(c.request(stun::method::CreatePermission, withPeer(peer.endpoint()))), 0);
  // The client reads nothing more: once the socket buffers are full, a write stalls.
  std::string chunk(60000, 'x');
  for (int i = 0; i < 2000 && deletedCount() == 0; ++i) {
    peer.socket.send_to(asio::buffer(chunk), relayedAddress(alloc));
    std::this_thread::sleep_for(1ms);
  }
  for (int i = 0; i < 200 && deletedCount() == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(deletedCount(), 1u) << "the stalled connection and its allocation are still there";
}

TEST_F(RelayTest, StreamConnectionsAreBounded) {
  turn::StreamLimits limits;
  limits.maxConnections = 2;
  restartRelay(true, limits);
  Client a(io, tcpAddr(), true), b(io, tcpAddr(), true);
  ASSERT_EQ(Client::errorCode(a.request(stun::method::Binding, [](stun::Builder&) {}, false)), 0);
  ASSERT_EQ(Client::errorCode(b.request(stun::method::Binding, [](stun::Builder&) {}, false)), 0);
  auto third = connectTo(io, tcpPort);
  EXPECT_TRUE(closedByRelay(third));
}

}  // namespace
