// The relay's TCP and TLS connections: deadlines on handshakes, reads and writes,
// and the bound on their number.
#include <poll.h>

#include "turn_server_fixture.h"

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using udp = ip::udp;
using tcp = ip::tcp;
using namespace std::chrono_literals;

namespace {

using namespace turn_test;

// Whether the relay closes this connection within `within`: a read ends with EOF (or
// a reset). Polled first, since Asio's blocking read waits past SO_RCVTIMEO.
bool closedByRelay(tcp::socket& s, std::chrono::milliseconds within = 3s) {
  pollfd p{s.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return false;
  char byte;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&byte, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

tcp::socket connectTo(asio::io_context& io, uint16_t port, std::chrono::milliseconds timeout = 3s,
                      const char* from = "127.0.0.1") {
  tcp::socket s(io);
  s.open(tcp::v4());
  s.bind(tcp::endpoint(ip::make_address(from), 0));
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
  auto alloc = c.allocate();  // points into the client's buffer: read before the next request
  ASSERT_EQ(Client::errorCode(alloc), 0);
  udp::endpoint relayed = relayedAddress(alloc);
  Peer peer(io);
  ASSERT_EQ(Client::errorCode(c.request(stun::method::CreatePermission, withPeer(peer.endpoint()))), 0);
  // The client reads nothing more: once the socket buffers are full, a write stalls.
  std::string chunk(60000, 'x');
  for (int i = 0; i < 2000 && deletedCount() == 0; ++i) {
    peer.socket.send_to(asio::buffer(chunk), relayed);
    std::this_thread::sleep_for(1ms);
  }
  for (int i = 0; i < 200 && deletedCount() == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(deletedCount(), 1u) << "the stalled connection and its allocation are still there";
}

// One host must not lock everyone out: it has a share of the connections, and at
// the bound its silent connections make room for newcomers.
TEST_F(RelayTest, StreamConnectionsAreBoundedPerAddressAndSilentOnesMakeRoom) {
  turn::StreamLimits limits;
  limits.maxConnections = 3;
  limits.maxPerAddress = 2;
  restartRelay(true, limits);
  Client authed(io, tcpAddr(), /*overTcp=*/true);
  ASSERT_EQ(Client::errorCode(authed.allocate()), 0);
  auto silent = connectTo(io, tcpPort);
  auto overShare = connectTo(io, tcpPort);
  EXPECT_TRUE(closedByRelay(overShare)) << "a third connection from 127.0.0.1";
  auto second = connectTo(io, tcpPort, 3s, "127.0.0.2");
  auto newcomer = connectTo(io, tcpPort, 3s, "127.0.0.3");  // over the bound of three
  EXPECT_TRUE(closedByRelay(silent)) << "the oldest unauthenticated connection goes";
  EXPECT_EQ(Client::errorCode(authed.request(stun::method::Refresh, withLifetime(600))), 0);
  Client authedToo(io, tcpAddr(), /*overTcp=*/true);  // 127.0.0.1 has room again
  EXPECT_TRUE(closedByRelay(second)) << "the oldest unauthenticated one now";
  ASSERT_EQ(Client::errorCode(authedToo.allocate()), 0);
  auto late = connectTo(io, tcpPort, 3s, "127.0.0.4");
  EXPECT_TRUE(closedByRelay(newcomer)) << "authenticated connections are never pushed out";
  EXPECT_EQ(Client::errorCode(authedToo.request(stun::method::Refresh, withLifetime(600))), 0);
}

// Credentials alone hold no place: any viewer has them. At the bound a connection
// that authenticated but holds no allocation gives its place to a newcomer, on
// whichever relay thread either of them is; only allocations keep theirs.
TEST_F(RelayTest, OnlyConnectionsWithAnAllocationKeepTheirPlaceAtTheBound) {
  turn::StreamLimits limits;
  limits.maxConnections = 4;
  restartRelay(true, limits, nullptr, /*threads=*/4);
  auto refresh = [](Client& c) { return Client::errorCode(c.request(stun::method::Refresh, withLifetime(600))); };
  std::vector<std::unique_ptr<Client>> clients;
  auto connect = [&] { return clients.emplace_back(std::make_unique<Client>(io, tcpAddr(), /*overTcp=*/true)).get(); };
  Client* holder = connect();
  ASSERT_EQ(Client::errorCode(holder->allocate()), 0);
  for (int i = 0; i < 3; ++i) {  // signed requests without an allocation: 437
    Client* c = connect();
    c->fetchNonce();
    ASSERT_EQ(refresh(*c), 437);
  }
  // Each newcomer takes the place of one that has no allocation.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Client::errorCode(connect()->allocate()), 0) << "newcomer " << i;
  // All four places hold allocations now: nobody makes room.
  Client* late = connect();
  EXPECT_EQ(Client::errorCode(late->request(stun::method::Binding, [](stun::Builder&) {}, false)), -1)
      << "a connection over the bound was served";
  for (Client* c : {clients[0].get(), clients[4].get(), clients[5].get(), clients[6].get()})
    EXPECT_EQ(refresh(*c), 0) << "a connection with an allocation lost its place";
}

// Bytes trickled into a connection do not keep it: it must authenticate in time.
TEST_F(RelayTest, AnUnauthenticatedConnectionHasADeadlineThatBytesDoNotMove) {
  turn::StreamLimits limits;
  limits.authTimeout = 500ms;
  restartRelay(true, limits);
  Client authed(io, tcpAddr(), /*overTcp=*/true);
  ASSERT_EQ(Client::errorCode(authed.allocate()), 0);
  auto started = std::chrono::steady_clock::now();  // the trickle takes two seconds
  auto trickler = connectTo(io, tcpPort);
  const uint8_t header[] = {0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (uint8_t byte : header) {  // a byte every 100 ms, never a whole frame
    boost::system::error_code ec;
    asio::write(trickler, asio::buffer(&byte, 1), ec);
    if (ec) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(closedByRelay(trickler)) << "kept open by the trickle";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(Client::errorCode(authed.request(stun::method::Refresh, withLifetime(600))), 0);
}

}  // namespace
