// The relay as the launcher starts it: options checked before anything opens, the
// per-address quota, URLs, the state file, and closing by the run's context.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "support/test_support.h"
#include "turn/relay.h"
#include "turn/files.h"
#include "turn/public_ip.h"
#include "turn_test_client.h"

namespace {

using namespace turn_test;

// Each test gets a configuration directory of its own, so state files do not mix between tests.
// The order of the members matters: `dir` must exist before `config` takes its path, and is
// destroyed after it.
struct InProcessRelayTest : ::testing::Test {
  TempDir dir;
  NoPortableSwitch noPortable;
  ScopedEnv config{"KELVRA_CONFIG_DIR", dir.path()};

  // Gives a set of options that starts as it is, for a test to change. Loopback peers are allowed
  // because the tests' own peers live on loopback.
  turn::TurnOptions options() {
    std::mt19937 rng{std::random_device{}()};
    turn::TurnOptions o;
    o.PublicIP = ip::make_address("127.0.0.1");
    o.BindIP = "127.0.0.1";
    o.Port = freePort();
    o.EnableTCP = true;
    o.Realm = kRealm;
    o.Secret = kSecret;
    // The relay refuses a listener inside its range; the listener's port is one the
    // kernel picked, which may fall in any window drawn here.
    do {
      // MinPort falls in 20000 to 49999, so MaxPort is at most 50029 and stays a valid port. The
      // window holds 31 ports.
      o.MinPort = static_cast<int>(20000 + rng() % 30000);
      o.MaxPort = o.MinPort + 30;
    } while (o.Port >= o.MinPort && o.Port <= o.MaxPort);
    o.AllowLoopbackPeers = true;
    return o;
  }

  // Where clients reach a relay started from `o` (on `host`).
  static udp::endpoint listenerOf(const turn::TurnOptions& o, const char* host = "127.0.0.1") {
    return {ip::make_address(host), static_cast<uint16_t>(o.Port)};
  }

  // A port free for both UDP and TCP on 127.0.0.1.
  static int freePort() {
    // The kernel picks a free TCP port, then UDP tries the same number while the acceptor still
    // holds it. If UDP is taken, the loop starts over with a new pick. Both sockets close on
    // return, so the relay can bind the port.
    for (;;) {
      asio::io_context io;
      tcp::acceptor a(io, tcp::endpoint(ip::make_address("127.0.0.1"), 0));
      int port = a.local_endpoint().port();
      udp::socket u(io);
      u.open(udp::v4());
      boost::system::error_code ec;
      u.bind(udp::endpoint(ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)), ec);
      if (!ec) return port;
    }
  }

  // Tries to bind the port and lets it go again on return, so asking does not itself keep the port
  // busy.
  static bool udpFree(int port) {
    asio::io_context io;
    udp::socket u(io);
    u.open(udp::v4());
    boost::system::error_code ec;
    u.bind(udp::endpoint(ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)), ec);
    return !ec;
  }

  // An Allocate with EVEN-PORT's R bit: the port after the relayed one is held too.
  static stun::Message allocateReservingNext(Client& c) {
    static const uint8_t reserveBit[] = {0x80};
    // This sends the request directly instead of through allocate(), so callers run fetchNonce()
    // on the client first.
    return c.request(stun::method::Allocate, [&](stun::Builder& b) {
      Client::udpTransport(b);
      b.add(stun::attr::EvenPort, reserveBit);
    });
  }

  // Serves the tests' own clients and peers. The relay is started without it.
  asio::io_context io;
};

TEST_F(InProcessRelayTest, BadOptionsFailBeforeAnythingOpens) {
  struct Case {
    int minPort, maxPort;
    std::string secret, message;
    std::optional<int> port = std::nullopt;  // the free one of options() when absent
    int tlsPort = 5349;
    bool tls = false;
  };
  // The checks must see the full int. Cut to 16 bits, 127536-127600 would become 62000-62064,
  // 70000 would become 4464 and 131117 would become 45, which all look valid.
  const Case cases[] = {
      {0, 49200, "s", "invalid relay port range 0-49200"},
      {49160, 49159, "s", "invalid relay port range 49160-49159"},
      {127536, 127600, "s", "invalid relay port range 127536-127600"},
      {65530, 65536, "s", "invalid relay port range 65530-65536"},
      {49160, 49160, "", "empty TURN shared secret"},
      {49160, 49200, "s", "invalid port 70000: not in 1-65535", 70000},
      {49160, 49200, "s", "invalid port -1: not in 1-65535", -1},
      {49160, 49200, "s", "invalid port 0: not in 1-65535", 0},
      {49160, 49200, "s", "invalid TLS port 131117: not in 1-65535", std::nullopt, 131117},
      // Listeners on relay ports would be peers reachable through an allocation.
      {50000, 50010, "s", "UDP/TCP port 50005 is inside the relay port range 50000-50010: choose ports outside it",
       50005},
      {50000, 50010, "s", "UDP/TCP port 50000 is inside the relay port range 50000-50010: choose ports outside it",
       50000},
      {50000, 50010, "s", "TLS port 50010 is inside the relay port range 50000-50010: choose ports outside it",
       std::nullopt, 50010, true},
  };
  for (auto& c : cases) {
    auto o = options();
    o.MinPort = c.minPort;
    o.MaxPort = c.maxPort;
    o.Secret = c.secret;
    // Kept apart from o.Port, which a case may replace. In cases without a port of their own, a
    // relay that opened its listener before failing would still hold this one, and udpFree below
    // would show it.
    int freePort = o.Port;
    o.Port = c.port.value_or(freePort);
    o.TLSPort = c.tlsPort;
    o.EnableTLS = c.tls;
    auto relay = turn::startEmbeddedTurn(nullptr, o);
    ASSERT_FALSE(relay);
    EXPECT_EQ(relay.error().message, c.message);
    EXPECT_TRUE(udpFree(freePort));
  }
  // All cases share one directory, so a single look at the end covers the state file for the whole
  // table.
  EXPECT_FALSE(turn::readTurnState());
}

// The URLs come from the options alone, with no relay started. TLSPort is left unset here, so 5349
// is its default.
TEST_F(InProcessRelayTest, URLsInOrderWithIPv6InBrackets) {
  auto o = options();
  o.PublicIP = ip::make_address("203.0.113.7");
  o.Port = 3478;
  o.EnableTLS = true;
  EXPECT_EQ(turn::turnURLs(o), (std::vector<std::string>{"turn:203.0.113.7:3478?transport=udp",
                                                          "turn:203.0.113.7:3478?transport=tcp",
                                                          "turns:203.0.113.7:5349?transport=tcp"}));
  EXPECT_EQ(turn::stunURL(o), "stun:203.0.113.7:3478");
  o.PublicIP = ip::make_address("2001:db8::5");
  // With TCP and TLS off, the UDP URL is the one that remains.
  o.EnableTCP = o.EnableTLS = false;
  EXPECT_EQ(turn::turnURLs(o), std::vector<std::string>{"turn:[2001:db8::5]:3478?transport=udp"});
}

TEST_F(InProcessRelayTest, AnIPv6PublicAddressRelaysOverIPv6) {
  auto o = options();
  o.PublicIP = ip::make_address("::1");
  o.BindIP = "";  // all IPv6 interfaces
  o.EnableTCP = false;
  auto relay = turn::startEmbeddedTurn(nullptr, o);
  ASSERT_TRUE(relay) << relay.error().message;
  EXPECT_EQ((*relay)->urls, std::vector<std::string>{"turn:[::1]:" + std::to_string(o.Port) + "?transport=udp"});
  Client c(io, listenerOf(o, "::1"));
  auto r = c.allocate();
  ASSERT_EQ(Client::errorCode(r), 0);
  auto relayed = stun::decodeXorAddress(*r.find(stun::attr::XorRelayedAddress), r.id);
  EXPECT_EQ(relayed->ip, ip::make_address("::1"));

  udp::socket peer(io, udp::endpoint(ip::make_address("::1"), 0));
  auto peerAt = peer.local_endpoint();
  // The relay passes on a peer's datagrams only after the client has permitted that peer's
  // address, so this must come before the send below.
  ASSERT_EQ(Client::errorCode(c.request(stun::method::CreatePermission, [&](stun::Builder& b) {
              b.addXorAddress(stun::attr::XorPeerAddress, {peerAt.address(), peerAt.port()});
            })), 0);
  setReceiveTimeout(peer.native_handle(), 2s);
  // The peer writes to the relayed address. No channel is bound to it, so the client gets the
  // bytes wrapped in a Data indication.
  peer.send_to(asio::buffer(std::string("v6")), udp::endpoint(relayed->ip, relayed->port));
  auto data = stun::parse(c.receive());
  ASSERT_TRUE(data);
  EXPECT_EQ(data->method, stun::method::Data);
  // The first byte names the address family, 1 for IPv4, and the other three are reserved. A relay
  // on an IPv6 address has no IPv4 address to hand out and answers 440.
  const uint8_t v4[] = {1, 0, 0, 0};
  Client asksV4(io, listenerOf(o, "::1"));
  asksV4.fetchNonce();
  EXPECT_EQ(Client::errorCode(asksV4.request(stun::method::Allocate, [&](stun::Builder& b) {
              Client::udpTransport(b);
              b.add(stun::attr::RequestedAddressFamily, v4);
            })), 440);
  EXPECT_TRUE((*relay)->Close());
}

TEST_F(InProcessRelayTest, PublicAddressDiscoveryWorksAgainstOurOwnRelay) {
  auto o = options();
  auto relay = turn::startEmbeddedTurn(nullptr, o);
  ASSERT_TRUE(relay) << relay.error().message;
  // Must be in place before stunPublicIP runs, since it makes this relay the server asked. The
  // answer is the address the query came from, which over loopback is 127.0.0.1.
  ScopedEnv servers("KELVRA_TURN_STUN_SERVERS", "127.0.0.1:" + std::to_string(o.Port));
  auto ip = turn::stunPublicIP(nullptr);
  ASSERT_TRUE(ip) << ip.error().message;
  EXPECT_EQ(*ip, ip::make_address("127.0.0.1"));
  EXPECT_TRUE((*relay)->Close());
}

TEST_F(InProcessRelayTest, QuotaCountsLiveAllocationsPerAddress) {
  auto o = options();
  o.Quota = 2;
  auto relay = turn::startEmbeddedTurn(nullptr, o);
  ASSERT_TRUE(relay) << relay.error().message;
  auto server = listenerOf(o);
  Client a(io, server), b(io, server, /*overTcp=*/true), c(io, server);
  EXPECT_EQ(Client::errorCode(a.allocate()), 0);
  EXPECT_EQ(Client::errorCode(b.allocate()), 0);  // another port and transport, same address
  EXPECT_EQ(Client::errorCode(c.allocate()), 486);
  // A Refresh with lifetime 0 ends the allocation at once. The count drops from 2 to 1, and the
  // client refused above gets in when it asks again.
  ASSERT_EQ(Client::errorCode(a.request(stun::method::Refresh, [](stun::Builder& m) {
              m.addUint32(stun::attr::Lifetime, 0);
            })), 0);
  EXPECT_EQ(Client::errorCode(c.allocate()), 0);
  EXPECT_TRUE((*relay)->Close());
}

// However large the quota, one address holds at most half of the relay ports, so it
// cannot take them all.
TEST_F(InProcessRelayTest, OneAddressHoldsAtMostHalfOfTheRelayPorts) {
  auto o = options();
  o.Quota = 100;  // the default
  // Six ports, MinPort to MinPort + 5, so the share is three, far below the quota of 100.
  // Narrowing the window also keeps the listener outside it.
  o.MaxPort = o.MinPort + 5;
  auto relay = turn::startEmbeddedTurn(nullptr, o);
  ASSERT_TRUE(relay) << relay.error().message;
  std::vector<std::unique_ptr<Client>> clients;
  // Each allocation needs a client of its own, because the relay tells allocations apart by the
  // client's address, port and transport.
  for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<Client>(io, listenerOf(o)));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Client::errorCode(clients[i]->allocate()), 0) << i;
  EXPECT_EQ(Client::errorCode(clients[3]->allocate()), 486) << "three of six ports are its share";
  EXPECT_TRUE((*relay)->Close());
}

// Several event-loop threads: clients land on any of them (the kernel picks by
// source address and port), yet the quota counts them all and a reservation made on
// one is taken on another.
TEST_F(InProcessRelayTest, ThreadsShareTheQuotaAndTheReservations) {
  auto o = options();
  o.Threads = 4;
  // The window has 31 ports and half of them is more than 5, so the quota is the limit that bites
  // here.
  o.Quota = 5;
  auto relay = turn::startEmbeddedTurn(nullptr, o);
  ASSERT_TRUE(relay) << relay.error().message;
  auto server = listenerOf(o);
  auto release = [](Client& c) {
    c.request(stun::method::Refresh, [](stun::Builder& m) { m.addUint32(stun::attr::Lifetime, 0); });
  };
  {
    std::vector<std::unique_ptr<Client>> clients;
    int allocated = 0;
    for (int i = 0; i < 8; ++i) {
      // The last client comes over TCP. If TCP were counted apart from UDP, six allocations would
      // succeed instead of five.
      clients.push_back(std::make_unique<Client>(io, server, /*overTcp=*/i == 7));
      allocated += Client::errorCode(clients.back()->allocate()) == 0;
    }
    EXPECT_EQ(allocated, 5);
    // Empties the count, which is full at 5, or the rounds below would be refused. Clients that
    // got no allocation are released too, and their replies are ignored.
    for (auto& c : clients) release(*c);
  }
  for (int round = 0; round < 2; ++round) {
    Client reserver(io, server), taker(io, server);
    reserver.fetchNonce();
    auto r = allocateReservingNext(reserver);
    ASSERT_EQ(Client::errorCode(r), 0) << "round " << round;
    auto token = r.find(stun::attr::ReservationToken);
    ASSERT_TRUE(token);
    Bytes tokenBytes(token->value.begin(), token->value.end());
    // The taker comes from another source port, so the kernel may give it to another thread than
    // the reserver. The token must be known there as well.
    taker.fetchNonce();
    auto next = taker.request(stun::method::Allocate, [&](stun::Builder& b) {
      Client::udpTransport(b);
      b.add(stun::attr::ReservationToken, tokenBytes);
    });
    ASSERT_EQ(Client::errorCode(next), 0) << "round " << round;
    // The port right after the reserver's shows that the taker got the held port and not a fresh
    // one.
    EXPECT_EQ(relayedAddress(next).port(), relayedAddress(r).port() + 1);
    release(reserver);
    release(taker);
  }
  EXPECT_TRUE((*relay)->Close());
}

// The launcher starts children beside the relay: a relay socket a child inherited
// would keep its port bound after the relay closed it. Every socket of the relay, on
// every thread, listening, accepted or relaying, is close-on-exec.
TEST_F(InProcessRelayTest, NoRelaySocketIsInheritedByChildren) {
  auto o = options();
  o.Threads = 2;
  auto relay = turn::startEmbeddedTurn(nullptr, o);
  ASSERT_TRUE(relay) << relay.error().message;
  auto server = listenerOf(o);
  Client overUdp(io, server), overTcp(io, server, /*overTcp=*/true);
  overUdp.fetchNonce();
  auto even = allocateReservingNext(overUdp);
  ASSERT_EQ(Client::errorCode(even), 0);
  auto stream = overTcp.allocate();
  ASSERT_EQ(Client::errorCode(stream), 0);
  uint16_t evenPort = relayedAddress(even).port();
  // The listener's port stands for the UDP socket, the TCP acceptor and the accepted connection
  // alike. The port after the even one is held by the reservation and has a socket too.
  std::set<uint16_t> relayPorts{static_cast<uint16_t>(o.Port), evenPort, static_cast<uint16_t>(evenPort + 1),
                                relayedAddress(stream).port()};

  std::set<uint16_t> seen;
  // The relay runs in this process, so its sockets appear among the process's own descriptors.
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // getsockname fails on descriptors that are not sockets, such as open files, and those are
    // passed over.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_INET) continue;
    uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (!relayPorts.contains(port)) continue;  // the test's own clients
    seen.insert(port);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " on port " << port;
  }
  EXPECT_EQ(seen, relayPorts);  // the listeners and the accepted connection, the relay and reserved ports
  EXPECT_TRUE((*relay)->Close());
}

// A peer at the relay's own address would reach the services of its host.
TEST_F(InProcessRelayTest, TheRelaysOwnPublicAddressIsAPeerOnItsRelayPortsOnly) {
  auto o = options();
  o.PublicIP = ip::make_address("203.0.113.7");
  // Must be off: with loopback peers allowed, the port rule for the host's own addresses does not
  // apply and the 403 answers below would not come.
  o.AllowLoopbackPeers = false;
  auto relay = turn::startEmbeddedTurn(nullptr, o);
  ASSERT_TRUE(relay) << relay.error().message;
  Client c(io, listenerOf(o));
  ASSERT_EQ(Client::errorCode(c.allocate()), 0);
  // The port 9 in the request has no effect, since a permission covers an address and not a port.
  auto permit = [&](const char* peer) {
    return Client::errorCode(c.request(stun::method::CreatePermission, [&](stun::Builder& b) {
      b.addXorAddress(stun::attr::XorPeerAddress, {ip::make_address(peer), 9});
    }));
  };
  // 0x4000 is the lowest channel number. Each bind takes the next one, because a number already
  // bound to one peer cannot be given to another.
  uint16_t channel = 0x4000;
  auto bind = [&](const char* peer, int port) {
    return Client::errorCode(c.request(stun::method::ChannelBind, [&](stun::Builder& b) {
      // The number sits in the upper 16 bits and the rest is reserved: 0x4000 is sent as
      // 0x40000000.
      b.addUint32(stun::attr::ChannelNumber, static_cast<uint32_t>(channel++) << 16);
      b.addXorAddress(stun::attr::XorPeerAddress, {ip::make_address(peer), static_cast<uint16_t>(port)});
    }));
  };
  // Another client's relayed address on this relay is a peer; a service of the host
  // is not.
  EXPECT_EQ(permit("203.0.113.7"), 0);
  EXPECT_EQ(bind("203.0.113.7", o.MinPort), 0);
  EXPECT_EQ(bind("203.0.113.7", 9), 403);
  EXPECT_EQ(bind("203.0.113.7", o.MaxPort + 1), 403);
  EXPECT_EQ(permit("198.51.100.1"), 0);
  // Port 9 was refused on the relay's own address and is fine here: the limit to relay ports
  // covers the host's own addresses, not other peers.
  EXPECT_EQ(bind("198.51.100.1", 9), 0);
  EXPECT_TRUE((*relay)->Close());
}

// Allocate with EVEN-PORT's R bit, then release at once: the held next port must keep
// counting, or a loop of these holds half the range for one address.
TEST_F(InProcessRelayTest, PortsReservedByEvenPortCountAgainstTheQuota) {
  auto o = options();
  o.Quota = 2;
  auto relay = turn::startEmbeddedTurn(nullptr, o);
  ASSERT_TRUE(relay) << relay.error().message;
  auto server = listenerOf(o);
  auto release = [](Client& c) {
    return Client::errorCode(
        c.request(stun::method::Refresh, [](stun::Builder& m) { m.addUint32(stun::attr::Lifetime, 0); }));
  };
  std::vector<Bytes> tokens;
  // Each round leaves one held port behind, although its client has released its allocation and
  // gone. After two rounds the count stands at 2.
  for (int round = 0; round < 2; ++round) {
    Client c(io, server);
    c.fetchNonce();
    auto r = allocateReservingNext(c);
    ASSERT_EQ(Client::errorCode(r), 0) << "round " << round;
    auto token = r.find(stun::attr::ReservationToken);
    ASSERT_TRUE(token);
    tokens.emplace_back(token->value.begin(), token->value.end());
    ASSERT_EQ(release(c), 0);
  }
  Client third(io, server);
  third.fetchNonce();
  EXPECT_EQ(Client::errorCode(allocateReservingNext(third)), 486) << "two held ports fill a quota of two";
  // Taking its own reserved port is no new claim.
  EXPECT_EQ(Client::errorCode(third.request(stun::method::Allocate, [&](stun::Builder& b) {
              Client::udpTransport(b);
              b.add(stun::attr::ReservationToken, tokens[0]);
            })), 0);
  EXPECT_TRUE((*relay)->Close());
}

TEST_F(InProcessRelayTest, CancellingTheContextClosesTheRelayAndRemovesItsState) {
  auto o = options();
  SignalContext ctx;
  // The relay watches this context. The other tests pass nullptr and end the relay with Close().
  auto relay = turn::startEmbeddedTurn(&ctx, o);
  ASSERT_TRUE(relay) << relay.error().message;
  auto state = turn::readTurnState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->PID, getpid());
  EXPECT_EQ(state->URLs, (*relay)->urls);
  auto server = listenerOf(o);
  Client client(io, server);
  udp::endpoint relayed;
  {
    auto r = client.allocate();
    ASSERT_EQ(Client::errorCode(r), 0);
    auto a = stun::decodeXorAddress(*r.find(stun::attr::XorRelayedAddress), r.id);
    // Copied out while the allocation lives, to check after the relay has gone that this port was
    // freed too.
    relayed = {a->ip, a->port};
  }

  ctx.cancel();
  // Closing happens in the background after cancel(), so this polls for up to 5 seconds, 100 times
  // 50 ms.
  for (int i = 0; i < 100 && turn::readTurnState(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(turn::readTurnState());
  // The ports are checked with no further wait, so the relay must have closed its sockets before
  // it removes the state file.
  EXPECT_TRUE(udpFree(o.Port));
  EXPECT_TRUE(udpFree(relayed.port()));
  EXPECT_TRUE((*relay)->Close());  // already closed: nothing to do, no error
}

TEST_F(InProcessRelayTest, AStateFileOfAnotherProcessStays) {
  auto relay = turn::startEmbeddedTurn(nullptr, options());
  ASSERT_TRUE(relay) << relay.error().message;
  turn::TurnState other = (*relay)->state;
  // Any PID but our own will do, and no such process has to exist. Writing this state replaces the
  // one the relay wrote at its start.
  other.PID = getpid() + 1;
  ASSERT_TRUE(turn::writeTurnState(other));
  // Closing must compare the PID in the file with its own, or it would delete the state of a relay
  // that is still running.
  EXPECT_TRUE((*relay)->Close());
  auto state = turn::readTurnState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->PID, getpid() + 1);
}

TEST_F(InProcessRelayTest, ATakenTcpPortFailsTheStartAndFreesTheUdpPort) {
  auto o = options();
  // Occupies the TCP side of the port and leaves UDP free, so the start fails at the TCP listener
  // and has to give back whatever it opened.
  tcp::acceptor taken(io, tcp::endpoint(ip::make_address("127.0.0.1"), static_cast<uint16_t>(o.Port)));
  auto relay = turn::startEmbeddedTurn(nullptr, o);
  ASSERT_FALSE(relay);
  // rfind from position 0 checks the beginning of the message. What follows is the system's error
  // text, which may differ.
  EXPECT_EQ(relay.error().message.rfind("listening on tcp 127.0.0.1:" + std::to_string(o.Port) + ": ", 0), 0u)
      << relay.error().message;
  EXPECT_TRUE(udpFree(o.Port));
  EXPECT_FALSE(turn::readTurnState());
}

}  // namespace

namespace {

using namespace turn_test;

TEST(TimeWindowedAuth, AcceptsUnexpiredUsernamesMintedFromTheSecret) {
  auto auth = turn::timeWindowedAuthHandler(kSecret, turn::Logger());
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  struct Case {
    std::string username;
    bool accepted;
  };
  // The number before the colon is the expiry in Unix seconds. The accepted ones lie 5 and 60
  // seconds ahead, so a slow run does not expire them.
  const Case cases[] = {
      {std::to_string(now + 60) + ":alice", true},
      {std::to_string(now + 5), true},  // no user id
      {std::to_string(now - 1) + ":alice", false},
      {"alice", false},
      {"123abc:alice", false},
      {":alice", false},
      {"", false},
  };
  for (auto& c : cases) {
    auto key = auth(c.username, kRealm, "192.0.2.1:5000");
    EXPECT_EQ(key.has_value(), c.accepted) << c.username;
    if (key) {
      // The password is derived from the whole username, expiry included, so a client that changes
      // the expiry no longer has a matching password.
      auto expected = stun::longTermKey(c.username, kRealm, turn::turnPassword(kSecret, c.username));
      EXPECT_EQ(*key, Bytes(expected.begin(), expected.end()));
    }
  }
  // The current second itself is still good (retry across a second boundary).
  for (int i = 0; i < 3; ++i) {
    // The clock is read before and after the call. If the second changed in between, the username
    // may have expired during the check and the result proves nothing, so it tries again.
    auto second = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    auto key = auth(std::to_string(second) + ":alice", kRealm, "192.0.2.1:5000");
    auto after = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
    if (after != second) continue;
    EXPECT_TRUE(key);
    break;
  }
}

TEST(TimeWindowedAuth, RefusalsAreLoggedAFewTimesASecondPerClientAddress) {
  auto auth = turn::timeWindowedAuthHandler(kSecret, turn::Logger("turn", turn::LogLevel::Error));
  testing::internal::CaptureStderr();
  // The source port runs from 5000 to 5199, so the limit must go by the address without its port,
  // or all 200 refusals would be logged.
  for (int i = 0; i < 200; ++i) auth("mallory", kRealm, "192.0.2.1:" + std::to_string(5000 + i));
  // Shows that a noisy address does not use up the log lines of another.
  auth("mallory", kRealm, "192.0.2.2:5000");
  std::string log = testing::internal::GetCapturedStderr();
  auto lines = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(lines("invalid time-windowed username"), 4u) << log;  // three for .1, one for .2
}

TEST(TimeWindowedAuth, MintedPasswordIsTheBase64HmacOfTheUsername) {
  // HMAC-SHA1("test-secret", "1700000000:alice"), computed with `openssl dgst -sha1 -hmac`.
  auto c = turn::mintCredentials(kSecret, "alice", std::chrono::seconds(100),
                                 std::chrono::system_clock::time_point(std::chrono::seconds(1699999900)));
  EXPECT_EQ(c.username, "1700000000:alice");
  EXPECT_EQ(c.password, "RWeNIMTfpJtOo5kwNDx3r4hbAzF=");
}

}  // namespace
