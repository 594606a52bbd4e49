// The relay against a small TURN client written here with the codec: the protocol
// rules browsers rely on, the error codes, the data paths and closing.
#include <condition_variable>
#include <set>
#include <thread>

#include <sched.h>

#include "turn_server_fixture.h"

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using udp = ip::udp;
using tcp = ip::tcp;
using namespace std::chrono_literals;

namespace {

using namespace turn_test;

TEST_F(RelayTest, BindingAnswersWithTheClientsAddressOnEveryTransport) {
  for (bool overTcp : {false, true}) {
    Client c(io, overTcp ? tcpAddr() : udpAddr, overTcp);
    auto r = c.request(stun::method::Binding, [](stun::Builder&) {}, false);
    ASSERT_EQ(Client::errorCode(r), 0) << "over tcp: " << overTcp;
    auto mapped = stun::decodeXorAddress(*r.find(stun::attr::XorMappedAddress), r.id);
    EXPECT_EQ(udp::endpoint(mapped->ip, mapped->port), c.localEndpoint());
  }
}

TEST_F(RelayTest, AllocateChallengesThenSucceedsAndARetransmissionGetsTheSameAnswer) {
  Client c(io, udpAddr);
  auto challenge = c.request(stun::method::Allocate, Client::udpTransport, false);
  ASSERT_EQ(Client::errorCode(challenge), 401);
  EXPECT_EQ(stun::decodeString(*challenge.find(stun::attr::Realm)), kRealm);
  c.nonce = *stun::decodeString(*challenge.find(stun::attr::Nonce));

  auto tid = stun::newTransactionId();
  auto ok = c.request(stun::method::Allocate, Client::udpTransport, true, tid);
  ASSERT_EQ(Client::errorCode(ok), 0);
  Bytes first = c.lastBytes();
  auto key = turn::longTermKeyBytes(c.username, kRealm, c.password);
  EXPECT_TRUE(stun::checkIntegrity(ok, key));
  auto relayed = relayedAddress(ok);
  EXPECT_EQ(relayed.address(), udpAddr.address());
  EXPECT_GE(relayed.port(), minPort);
  EXPECT_LE(relayed.port(), minPort + 50);
  EXPECT_EQ(stun::decodeUint32(*ok.find(stun::attr::Lifetime)), 600u);

  auto again = c.request(stun::method::Allocate, Client::udpTransport, true, tid);
  EXPECT_EQ(c.lastBytes(), first);
  EXPECT_EQ(Client::errorCode(c.request(stun::method::Allocate, Client::udpTransport)), 437);
  std::lock_guard lock(mu);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_NE(created[0].find("UDP 127.0.0.1:"), std::string::npos);
}

TEST_F(RelayTest, AllocateErrors) {
  const uint8_t tcpProto[] = {6, 0, 0, 0};
  const uint8_t evenPort[] = {0x80, 0, 0, 0};
  const uint8_t ipv6Family[] = {2, 0, 0, 0};
  const uint8_t token[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* name;
    std::function<void(stun::Builder&)> attrs;
    std::function<void(Client&)> prepare;
    int code;
  };
  auto none = [](Client&) {};
  std::vector<Case> cases = {
      {"tcp relay", [&](stun::Builder& b) { b.add(stun::attr::RequestedTransport, tcpProto); }, none, 442},
      {"no transport", [](stun::Builder&) {}, none, 400},
      {"change request", [&](stun::Builder& b) { Client::udpTransport(b); b.add(0x0003, evenPort); }, none, 420},
      {"token and even port", [&](stun::Builder& b) {
         Client::udpTransport(b);
         b.add(stun::attr::EvenPort, std::span(evenPort, 1));
         b.add(stun::attr::ReservationToken, std::span(token, 8));
       }, none, 400},
      {"unknown token", [&](stun::Builder& b) { Client::udpTransport(b); b.add(stun::attr::ReservationToken, std::span(token, 8)); }, none, 508},
      {"ipv6 relay", [&](stun::Builder& b) { Client::udpTransport(b); b.add(stun::attr::RequestedAddressFamily, ipv6Family); }, none, 440},
      {"wrong password", Client::udpTransport, [](Client& c) { c.password = "nope"; }, 401},
      {"expired", Client::udpTransport, [](Client& c) { c.useCredentials(turn::mintCredentials(kSecret, "a", -2s)); }, 401},
      {"no expiry", Client::udpTransport, [](Client& c) { c.username = "alice"; c.password = turn::turnPassword(kSecret, "alice"); }, 401},
      {"forged nonce", Client::udpTransport, [](Client& c) { c.nonce[20] ^= 1; }, 438},
      {"foreign realm", Client::udpTransport, [](Client& c) { c.nonce = "x"; }, 438},
  };
  for (auto& tc : cases) {
    Client c(io, udpAddr);
    c.fetchNonce();
    tc.prepare(c);
    auto r = c.request(stun::method::Allocate, tc.attrs);
    EXPECT_EQ(Client::errorCode(r), tc.code) << tc.name;
    if (tc.code == 420) {
      auto unknown = stun::decodeUnknownAttributes(*r.find(stun::attr::UnknownAttributes));
      EXPECT_EQ(unknown, std::vector<uint16_t>{0x0003});
    }
    if (tc.code == 438) {  // a fresh nonce comes with it, and works
      c.nonce = *stun::decodeString(*r.find(stun::attr::Nonce));
      EXPECT_EQ(stun::decodeString(*r.find(stun::attr::Realm)), kRealm);
      EXPECT_EQ(Client::errorCode(c.request(stun::method::Allocate, Client::udpTransport)), 0);
    }
  }
}

TEST_F(RelayTest, OptionalUnknownAttributesAreIgnored) {
  Client c(io, udpAddr);
  c.fetchNonce();
  const uint8_t opaque[] = {1, 2, 3, 4};
  auto r = c.request(stun::method::Allocate, [&](stun::Builder& b) {
    Client::udpTransport(b);
    b.add(0xFF05, opaque);
  });
  EXPECT_EQ(Client::errorCode(r), 0);
}

// RFC 5766 section 6.2: an even port, the next one reserved and handed out by token.
TEST_F(RelayTest, EvenPortReservesTheNextPortForItsToken) {
  Client first(io, udpAddr);
  first.fetchNonce();
  const uint8_t reserveBit[] = {0x80};
  auto r = first.request(stun::method::Allocate, [&](stun::Builder& b) {
    Client::udpTransport(b);
    b.add(stun::attr::EvenPort, reserveBit);
  });
  ASSERT_EQ(Client::errorCode(r), 0);
  uint16_t port = relayedAddress(r).port();
  EXPECT_EQ(port % 2, 0);
  auto token = r.find(stun::attr::ReservationToken);
  ASSERT_TRUE(token);
  Bytes tokenBytes(token->value.begin(), token->value.end());

  Client second(io, udpAddr);
  second.fetchNonce();
  auto withToken = [&](stun::Builder& b) {
    Client::udpTransport(b);
    b.add(stun::attr::ReservationToken, tokenBytes);
  };
  auto next = second.request(stun::method::Allocate, withToken);
  ASSERT_EQ(Client::errorCode(next), 0);
  EXPECT_EQ(relayedAddress(next).port(), port + 1);
  Client third(io, udpAddr);
  third.fetchNonce();
  EXPECT_EQ(Client::errorCode(third.request(stun::method::Allocate, withToken)), 508);  // used up
}

// Reservations made on two relay threads at the same instant: the held-port callback
// runs between a reservation's addition and the relay's decision whether a timer must
// expire it, so making two threads meet there stages the race every time. Whoever
// adds, some timer must expire every reservation.
TEST_F(RelayTest, ReservationsMadeOnSeveralThreadsAtOnceStillExpire) {
  // Shared with the relay's callbacks, which may outlive this body when it fails.
  struct Meeting {
    std::mutex m;
    std::condition_variable met;
    std::set<std::thread::id> inside;
    bool twoThreadsMet = false;
    std::atomic<int> released{0};
  };
  auto meeting = std::make_shared<Meeting>();
  adjust = [meeting](turn::ServerSettings& s) {
    s.reservationLifetime = 200ms;
    s.onReservationHeld = [meeting](const udp::endpoint&) {
      std::unique_lock lock(meeting->m);
      meeting->inside.insert(std::this_thread::get_id());
      if (meeting->inside.size() >= 2) meeting->twoThreadsMet = true;
      meeting->met.notify_all();
      meeting->met.wait_for(lock, 500ms, [&] { return meeting->twoThreadsMet; });
    };
    s.onReservationReleased = [meeting](const udp::endpoint&) { ++meeting->released; };
  };
  restartRelay(true, {}, nullptr, /*threads=*/2);
  constexpr int kClients = 8;  // on two threads, some land on each
  std::vector<std::thread> senders;
  std::atomic<int> reserved{0};
  for (int i = 0; i < kClients; ++i) {
    senders.emplace_back([&] {
      asio::io_context own;
      Client c(own, udpAddr);
      c.fetchNonce();
      const uint8_t reserveBit[] = {0x80};
      auto r = c.request(stun::method::Allocate, [&](stun::Builder& b) {
        Client::udpTransport(b);
        b.add(stun::attr::EvenPort, reserveBit);
      });
      if (Client::errorCode(r) == 0 && r.find(stun::attr::ReservationToken)) ++reserved;
    });
  }
  for (auto& t : senders) t.join();
  ASSERT_EQ(reserved, kClients);
  ASSERT_TRUE(meeting->twoThreadsMet) << "the clients all landed on one relay thread";
  for (int i = 0; i < 300 && meeting->released < kClients; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(meeting->released, kClients) << "reservations held for good";
}

// The relay's clock moves past the permission's five minutes while the channel's ten
// have not run out: nothing may cross the channel in either direction until the
// permission is refreshed. What is judged first is sent first on one path, so the
// first thing to arrive shows whether the stale datagram got through.
TEST_F(RelayTest, ABoundChannelCarriesNothingOnceItsPermissionExpired) {
  for (bool overTcp : {false, true}) {
    SCOPED_TRACE(overTcp ? "tcp" : "udp");
    Client c(io, overTcp ? tcpAddr() : udpAddr, overTcp);
    auto alloc = c.allocate();
    ASSERT_EQ(Client::errorCode(alloc), 0);
    udp::endpoint relayed = relayedAddress(alloc);
    Peer peer(io), other(io, "127.0.0.2");
    ASSERT_EQ(Client::errorCode(c.request(stun::method::ChannelBind, withChannel(0x4001, peer.endpoint()))), 0);
    clock->advance(turn::kPermissionLifetime + 1s);

    // Peer to client: both datagrams queue on the relay socket, stale one first.
    ASSERT_EQ(Client::errorCode(c.request(stun::method::CreatePermission, withPeer(other.endpoint()))), 0);
    peer.socket.send_to(asio::buffer(std::string("stale in")), relayed);
    other.socket.send_to(asio::buffer(std::string("marker")), relayed);
    auto first = dataIndication(c.receive());
    ASSERT_TRUE(first) << "not a Data indication: the stale datagram came through its channel";
    EXPECT_EQ(first->data, "marker");

    // Client to peer: the client's messages are handled in order.
    c.sendRaw(stun::encodeChannelData(0x4001, asBytes(std::string("stale out")), overTcp));
    ASSERT_EQ(Client::errorCode(c.request(stun::method::CreatePermission, withPeer(peer.endpoint()))), 0);
    c.sendRaw(stun::encodeChannelData(0x4001, asBytes(std::string("fresh out")), overTcp));
    EXPECT_EQ(peer.receive(), "fresh out");
    ASSERT_EQ(Client::errorCode(c.request(stun::method::Refresh, withLifetime(0))), 0);
  }
}

// Data crossing from one allocation to another inside the relay must carry the
// source the kernel would give it. With a wildcard bind a datagram to 127.0.0.2
// leaves from 127.0.0.1, the loopback route's preferred source, not from the address
// it was sent to; the receiver's permission is judged against that source.
TEST_F(RelayTest, ACrossingDatagramComesFromTheSourceTheKernelWouldUse) {
  auto advertised = ip::make_address("127.0.0.2");
  adjust = [&](turn::ServerSettings& s) {
    s.relays.publicIP = advertised;
    s.relays.bindIP = ip::address_v4::any();
  };
  // What the kernel picks for a wildcard-bound socket sending to the advertised address.
  udp::socket probe(io, udp::v4());
  probe.connect(udp::endpoint(advertised, 9));
  auto kernelSource = probe.local_endpoint().address();
  ASSERT_NE(kernelSource, advertised) << "this host's loopback route has no other preferred source";
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE("threads: " + std::to_string(threads));
    restartRelay(true, {}, nullptr, threads);
    Client a(io, udpAddr), b(io, udpAddr);
    auto allocA = a.allocate(), allocB = b.allocate();
    ASSERT_EQ(Client::errorCode(allocA), 0);
    ASSERT_EQ(Client::errorCode(allocB), 0);
    udp::endpoint relayedA = relayedAddress(allocA), relayedB = relayedAddress(allocB);
    ASSERT_EQ(relayedB.address(), advertised);
    ASSERT_EQ(Client::errorCode(a.request(stun::method::CreatePermission, withPeer(relayedB))), 0);
    ASSERT_EQ(Client::errorCode(b.request(stun::method::CreatePermission, withPeer({kernelSource, 9}))), 0);
    stun::Builder send(stun::method::Send, stun::Class::Indication, stun::newTransactionId());
    send.addXorAddress(stun::attr::XorPeerAddress, peerAddress(relayedB));
    send.addString(stun::attr::Data, "across");
    a.sendRaw(send.bytes());
    auto data = dataIndication(b.receive());
    ASSERT_TRUE(data) << "dropped: judged against another source";
    EXPECT_EQ(data->data, "across");
    EXPECT_EQ(data->peer, udp::endpoint(kernelSource, relayedA.port()));
  }
}

TEST_F(RelayTest, QuotaRefusalIs486) {
  allowAllocations = false;
  Client c(io, udpAddr);
  EXPECT_EQ(Client::errorCode(c.allocate()), 486);
  allowAllocations = true;
  EXPECT_EQ(Client::errorCode(c.allocate()), 0);
}

TEST_F(RelayTest, SendAndDataIndicationsAndChannelsCarryDataBothWays) {
  for (bool overTcp : {false, true}) {
    SCOPED_TRACE(overTcp ? "tcp" : "udp");
    Client c(io, overTcp ? tcpAddr() : udpAddr, overTcp);
    auto alloc = c.allocate();
    ASSERT_EQ(Client::errorCode(alloc), 0);
    udp::endpoint relayed = relayedAddress(alloc);
    Peer peer(io);

    ASSERT_EQ(Client::errorCode(c.request(stun::method::CreatePermission, withPeer(peer.endpoint()))), 0);

    stun::Builder send(stun::method::Send, stun::Class::Indication, stun::newTransactionId());
    send.addXorAddress(stun::attr::XorPeerAddress, peerAddress(peer.endpoint()));
    send.addString(stun::attr::Data, "to peer");
    c.sendRaw(send.bytes());
    udp::endpoint from;
    EXPECT_EQ(peer.receive(&from), "to peer");
    EXPECT_EQ(from, relayed);

    // Permissions are per IP address: a peer on another address is dropped. The relay
    // reads its socket in order, so the permitted datagram sent next comes first.
    Peer stranger(io, "127.0.0.2");
    stranger.socket.send_to(asio::buffer(std::string("unpermitted")), relayed);
    peer.socket.send_to(asio::buffer(std::string("to client")), relayed);
    auto data = dataIndication(c.receive());
    ASSERT_TRUE(data);
    EXPECT_EQ(data->data, "to client");
    EXPECT_EQ(data->peer, peer.endpoint());

    ASSERT_EQ(Client::errorCode(c.request(stun::method::ChannelBind, withChannel(0x4001, peer.endpoint()))), 0);
    std::string odd = "five!";  // not a multiple of four: padding on streams
    c.sendRaw(stun::encodeChannelData(0x4001, asBytes(odd), overTcp));
    EXPECT_EQ(peer.receive(), odd);
    peer.socket.send_to(asio::buffer(odd), relayed);
    Bytes frame = c.receive();
    auto cd = stun::parseChannelData(frame);
    ASSERT_TRUE(cd);
    EXPECT_EQ(cd->channel, 0x4001);
    EXPECT_EQ(std::string(cd->data.begin(), cd->data.end()), odd);
    EXPECT_EQ(frame.size(), overTcp ? 12u : 9u);

    // Another channel for the same peer, or this channel for another peer: 400.
    Peer other(io);
    EXPECT_EQ(Client::errorCode(c.request(stun::method::ChannelBind, withChannel(0x4002, peer.endpoint()))), 400);
    EXPECT_EQ(Client::errorCode(c.request(stun::method::ChannelBind, withChannel(0x4001, other.endpoint()))), 400);
    EXPECT_EQ(Client::errorCode(c.request(stun::method::ChannelBind, withChannel(0x3FFF, other.endpoint()))), 400);
    // Rebinding the same pair refreshes it.
    EXPECT_EQ(Client::errorCode(c.request(stun::method::ChannelBind, withChannel(0x4001, peer.endpoint()))), 0);
  }
}

// Two clients of the relay as each other's peers: data from one allocation to the
// other never leaves the relay when the receiving client is on UDP, and must look
// exactly as if it had: from the sender's relayed address, only with a permission,
// on the receiver's channel when one is bound.
TEST_F(RelayTest, ClientsOfOneRelayReachEachOtherThroughTheirRelayedAddresses) {
  struct Case {
    const char* name;
    bool senderOverTcp, receiverOverTcp;
  };
  // On several threads the two clients usually belong to different ones.
  for (unsigned threads : {1u, 4u}) {
    restartRelay(true, {}, nullptr, threads);
    for (auto [name, senderOverTcp, receiverOverTcp] :
         {Case{"udp to udp", false, false}, Case{"tcp to udp", true, false}, Case{"udp to tcp", false, true}}) {
      SCOPED_TRACE(std::string(name) + ", threads: " + std::to_string(threads));
      Client a(io, senderOverTcp ? tcpAddr() : udpAddr, senderOverTcp);
      Client b(io, receiverOverTcp ? tcpAddr() : udpAddr, receiverOverTcp);
      auto allocA = a.allocate(), allocB = b.allocate();
      ASSERT_EQ(Client::errorCode(allocA), 0);
      ASSERT_EQ(Client::errorCode(allocB), 0);
      udp::endpoint relayedA = relayedAddress(allocA), relayedB = relayedAddress(allocB);
      ASSERT_EQ(Client::errorCode(a.request(stun::method::CreatePermission, withPeer(relayedB))), 0);
      auto send = [&](const std::string& data) {
        stun::Builder m(stun::method::Send, stun::Class::Indication, stun::newTransactionId());
        m.addXorAddress(stun::attr::XorPeerAddress, peerAddress(relayedB));
        m.addString(stun::attr::Data, data);
        a.sendRaw(m.bytes());
      };

      // b has no permission for a yet: dropped. The relay handles a client's messages
      // in order, so once a's next request is answered the first datagram has been
      // judged, and what b hears first shows whether it got through. (Through the
      // kernel it would wait on b's relay socket and be judged when read.)
      if (!receiverOverTcp) {
        send("unpermitted");
        ASSERT_EQ(Client::errorCode(a.request(stun::method::CreatePermission, withPeer(relayedB))), 0);
      }
      ASSERT_EQ(Client::errorCode(b.request(stun::method::CreatePermission, withPeer(relayedA))), 0);
      send("permitted");
      auto data = dataIndication(b.receive());
      ASSERT_TRUE(data);
      EXPECT_EQ(data->data, "permitted");
      EXPECT_EQ(data->peer, relayedA);

      // Each side's own channel number for the other.
      ASSERT_EQ(Client::errorCode(a.request(stun::method::ChannelBind, withChannel(0x4002, relayedB))), 0);
      ASSERT_EQ(Client::errorCode(b.request(stun::method::ChannelBind, withChannel(0x4001, relayedA))), 0);
      a.sendRaw(stun::encodeChannelData(0x4002, asBytes(std::string("five!")), senderOverTcp));
      Bytes frame = b.receive();
      auto cd = stun::parseChannelData(frame);
      ASSERT_TRUE(cd);
      EXPECT_EQ(cd->channel, 0x4001);
      EXPECT_EQ(std::string(cd->data.begin(), cd->data.end()), "five!");

      // Data for an allocation that is gone goes nowhere, and the sender's stays.
      ASSERT_EQ(Client::errorCode(b.request(stun::method::Refresh, withLifetime(0))), 0);
      a.sendRaw(stun::encodeChannelData(0x4002, asBytes(std::string("late")), senderOverTcp));
      EXPECT_EQ(Client::errorCode(a.request(stun::method::Refresh, withLifetime(600))), 0);
      EXPECT_EQ(Client::errorCode(a.request(stun::method::Refresh, withLifetime(0))), 0);
    }
  }
}

// The relay reads a socket a bounded batch at a time and waits for the next datagram
// only once it found the socket empty: a burst longer than a turn must still go
// through whole, in both directions, with nothing arriving after it to wake the relay.
// The relay is held up while the burst is sent, so all of it waits on one socket.
TEST_F(RelayTest, BurstsLongerThanAReadingTurnArriveWhole) {
  constexpr int kBurst = 150;  // more than two turns; fits the sockets' default buffers
  Client c(io, udpAddr);
  auto alloc = c.allocate();
  ASSERT_EQ(Client::errorCode(alloc), 0);
  udp::endpoint relayed = relayedAddress(alloc);
  Peer peer(io);
  ASSERT_EQ(Client::errorCode(c.request(stun::method::ChannelBind, withChannel(0x4001, peer.endpoint()))), 0);

  whileRelayIsBusy([&] {
    for (int i = 0; i < kBurst; ++i) c.sendRaw(stun::encodeChannelData(0x4001, asBytes(std::to_string(i)), false));
  });
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(peer.receive(), std::to_string(i)) << "client to peer";

  whileRelayIsBusy([&] {
    for (int i = 0; i < kBurst; ++i) peer.socket.send_to(asio::buffer(std::to_string(i)), relayed);
  });
  for (int i = 0; i < kBurst; ++i) {
    Bytes frame = c.receive();
    auto cd = stun::parseChannelData(frame);
    ASSERT_TRUE(cd) << "peer to client, datagram " << i;
    EXPECT_EQ(std::string(cd->data.begin(), cd->data.end()), std::to_string(i));
  }
}

TEST_F(RelayTest, SendIndicationsReachOnlyPermittedPeers) {
  for (bool overTcp : {false, true}) {
    SCOPED_TRACE(overTcp ? "tcp" : "udp");
    Client c(io, overTcp ? tcpAddr() : udpAddr, overTcp);
    ASSERT_EQ(Client::errorCode(c.allocate()), 0);
    Peer permitted(io), stranger(io, "127.0.0.2");
    ASSERT_EQ(Client::errorCode(c.request(stun::method::CreatePermission, withPeer(permitted.endpoint()))), 0);
    for (Peer* to : {&stranger, &permitted}) {
      stun::Builder send(stun::method::Send, stun::Class::Indication, stun::newTransactionId());
      send.addXorAddress(stun::attr::XorPeerAddress, peerAddress(to->endpoint()));
      send.addString(stun::attr::Data, "data");
      c.sendRaw(send.bytes());
    }
    // The relay handles a client's messages in order, and loopback delivers at
    // once: once the second has arrived, the first would be waiting too.
    EXPECT_EQ(permitted.receive(), "data");
    EXPECT_EQ(stranger.socket.available(), 0u) << "a peer without a permission got data";
  }
}

TEST_F(RelayTest, AttributesAfterMessageIntegrityAreIgnored) {
  Client c(io, udpAddr);
  ASSERT_EQ(Client::errorCode(c.allocate()), 0);
  auto tid = stun::newTransactionId();
  stun::Builder b(stun::method::Refresh, stun::Class::Request, tid);
  b.addString(stun::attr::Username, c.username);
  b.addString(stun::attr::Realm, kRealm);
  b.addString(stun::attr::Nonce, c.nonce);
  b.addIntegrity(turn::longTermKeyBytes(c.username, kRealm, c.password));
  b.addUint32(stun::attr::Lifetime, 0);  // not covered by the integrity: must not delete
  c.sendRaw(b.bytes());
  Bytes answer = c.receive();
  auto r = stun::parse(answer);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->id, tid);
  ASSERT_EQ(Client::errorCode(*r), 0);
  EXPECT_EQ(stun::decodeUint32(*r->find(stun::attr::Lifetime)), 600u);
  EXPECT_EQ(deletedCount(), 0u);
  EXPECT_EQ(Client::errorCode(c.request(stun::method::Refresh, withLifetime(600))), 0) << "the allocation lives";
}

TEST_F(RelayTest, ABindingWithAWrongFingerprintIsDropped) {
  for (bool overTcp : {false, true}) {
    SCOPED_TRACE(overTcp ? "tcp" : "udp");
    Client c(io, overTcp ? tcpAddr() : udpAddr, overTcp);
    auto binding = [](const stun::TransactionId& id) {
      return stun::Builder(stun::method::Binding, stun::Class::Request, id).addFingerprint().take();
    };
    auto wrongId = stun::newTransactionId(), rightId = stun::newTransactionId();
    Bytes wrong = binding(wrongId);
    wrong.back() ^= 1;
    c.sendRaw(wrong);
    c.sendRaw(binding(rightId));
    // Answers come in order: the first one is the right Binding's.
    Bytes answer = c.receive();
    auto r = stun::parse(answer);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, rightId) << "the Binding with the wrong FINGERPRINT was answered";
    EXPECT_EQ(Client::errorCode(*r), 0);
    EXPECT_NE(r->find(stun::attr::Fingerprint), nullptr);
    EXPECT_TRUE(stun::checkFingerprint(*r));
  }
}

TEST_F(RelayTest, ChannelBindInstallsThePermission) {
  Client c(io, udpAddr);
  udp::endpoint relayed = relayedAddress(c.allocate());
  Peer peer(io);
  ASSERT_EQ(Client::errorCode(c.request(stun::method::ChannelBind, withChannel(0x7FFF, peer.endpoint()))), 0);
  peer.socket.send_to(asio::buffer(std::string("hi")), relayed);
  auto cd = stun::parseChannelData(c.receive());
  ASSERT_TRUE(cd);
  EXPECT_EQ(cd->channel, 0x7FFF);
}

TEST_F(RelayTest, RefreshWithLifetimeZeroDeletesTheAllocationAndFreesItsPort) {
  Client c(io, udpAddr);
  udp::endpoint relayed = relayedAddress(c.allocate());
  auto r = c.request(stun::method::Refresh, withLifetime(0));
  ASSERT_EQ(Client::errorCode(r), 0);
  EXPECT_EQ(stun::decodeUint32(*r.find(stun::attr::Lifetime)), 0u);
  EXPECT_EQ(Client::errorCode(c.request(stun::method::Refresh, withLifetime(600))), 437);
  EXPECT_EQ(deletedCount(), 1u);
  udp::socket again(io);
  again.open(udp::v4());
  boost::system::error_code ec;
  again.bind(relayed, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(RelayTest, RefreshClampsTheLifetimeAndRequiresTheAllocationsUser) {
  Client c(io, udpAddr);
  ASSERT_EQ(Client::errorCode(c.allocate()), 0);
  // Above the maximum is capped; a positive lifetime below the default is raised to it.
  for (auto [asked, granted] : {std::pair{100000u, 3600u}, {1u, 600u}, {300u, 600u}, {601u, 601u}}) {
    auto r = c.request(stun::method::Refresh, withLifetime(asked));
    EXPECT_EQ(stun::decodeUint32(*r.find(stun::attr::Lifetime)), granted) << "asked " << asked;
  }
  c.useCredentials(turn::mintCredentials(kSecret, "mallory", 1h));
  EXPECT_EQ(Client::errorCode(c.request(stun::method::Refresh, withLifetime(600))), 441);
}

TEST_F(RelayTest, ForbiddenPeersGet403) {
  restartRelay(/*allowLoopback=*/false);
  Client c(io, udpAddr);
  ASSERT_EQ(Client::errorCode(c.allocate()), 0);
  for (const char* peer : {"0.0.0.0", "169.254.169.254", "224.0.0.1", "255.255.255.255"}) {
    udp::endpoint e(ip::make_address(peer), 9);
    EXPECT_EQ(Client::errorCode(c.request(stun::method::CreatePermission, withPeer(e))), 403) << peer;
    EXPECT_EQ(Client::errorCode(c.request(stun::method::ChannelBind, withChannel(0x4000, e))), 403) << peer;
  }
  udp::endpoint lan(ip::make_address("192.168.1.20"), 9);
  EXPECT_EQ(Client::errorCode(c.request(stun::method::CreatePermission, withPeer(lan))), 0);
  udp::endpoint v6(ip::make_address("2001:db8::1"), 9);
  EXPECT_EQ(Client::errorCode(c.request(stun::method::CreatePermission, withPeer(v6))), 443);
}

TEST_F(RelayTest, LoopbackPeersNeedTheirOptIn) {
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "allowed" : "refused");
    restartRelay(allow);
    Client c(io, udpAddr);
    ASSERT_EQ(Client::errorCode(c.allocate()), 0);
    uint16_t channel = 0x4000;
    for (const char* peer : kLoopbackPeers) {
      udp::endpoint e(ip::make_address(peer), 9);
      int want = allow ? 0 : 403;
      EXPECT_EQ(Client::errorCode(c.request(stun::method::CreatePermission, withPeer(e))), want) << peer;
      EXPECT_EQ(Client::errorCode(c.request(stun::method::ChannelBind, withChannel(channel++, e))), want) << peer;
    }
  }
}

TEST_F(RelayTest, GarbageNeverStopsTheRelay) {
  Client c(io, udpAddr);
  auto valid = stun::Builder(stun::method::Binding, stun::Class::Request, stun::newTransactionId()).take();
  std::vector<Bytes> junk = {
      {},
      {0x00, 0x01},
      Bytes(valid.begin(), valid.begin() + 19),
      {0x40, 0x00, 0xFF, 0xFF, 1, 2},  // ChannelData claiming more than it has
      {0x40, 0x01, 0x00, 0x01, 1},     // ChannelData with no allocation
      Bytes(3000, 0xAB),
  };
  Bytes badLength = valid;
  badLength[3] = 8;  // says 8 bytes of attributes, has none
  junk.push_back(badLength);
  for (auto& j : junk) c.sendRaw(j);
  // A request with an unknown method gets 400, and Binding still works afterwards.
  stun::TransactionId tid = stun::newTransactionId();
  EXPECT_EQ(Client::errorCode(c.request(0x0FF, [](stun::Builder&) {}, false, tid)), 400);
  EXPECT_EQ(Client::errorCode(c.request(stun::method::Binding, [](stun::Builder&) {}, false)), 0);

  // On a stream, bytes that are neither STUN nor ChannelData end the connection.
  tcp::socket s(io);
  s.connect(tcp::endpoint(udpAddr.address(), tcpPort));
  setReceiveTimeout(s.native_handle(), 2s);
  const uint8_t bogus[] = {0xC0, 0, 0, 0};
  asio::write(s, asio::buffer(bogus));
  char byte;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(RelayTest, ClosingEndsAllocationsAndFreesEveryPort) {
  Client a(io, udpAddr);
  Client b(io, tcpAddr(), true);
  udp::endpoint ra = relayedAddress(a.allocate());
  udp::endpoint rb = relayedAddress(b.allocate());
  ASSERT_TRUE(server_->close());
  server_.reset();
  EXPECT_EQ(deletedCount(), 2u);
  for (auto e : {ra, rb, udpAddr}) {
    udp::socket s(io);
    s.open(udp::v4());
    boost::system::error_code ec;
    s.bind(e, ec);
    EXPECT_FALSE(ec) << e << ": " << ec.message();
  }
  tcp::acceptor t(io);
  t.open(tcp::v4());
  t.set_option(tcp::acceptor::reuse_address(true));  // b's connection lingers in TIME_WAIT
  boost::system::error_code ec;
  t.bind(tcp::endpoint(udpAddr.address(), tcpPort), ec);
  EXPECT_FALSE(ec) << ec.message();
}


// A browser keeps refreshing with the credential it allocated with, also after the
// credential's expiry; only new allocations need a current one.
TEST_F(RelayTest, AnExpiredCredentialKeepsItsLiveAllocation) {
  Client c(io, udpAddr);
  c.useCredentials(turn::mintCredentials(kSecret, "alice", 1s));
  ASSERT_EQ(Client::errorCode(c.allocate()), 0);
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(Client::errorCode(c.request(stun::method::Refresh, withLifetime(600))), 0);
  Peer peer(io);
  EXPECT_EQ(Client::errorCode(c.request(stun::method::CreatePermission, withPeer(peer.endpoint()))), 0);
  Client late(io, udpAddr);
  late.useCredentials(turn::mintCredentials(kSecret, "alice", 1s, std::chrono::system_clock::now() - 3s));
  late.fetchNonce();
  EXPECT_EQ(Client::errorCode(late.request(stun::method::Allocate, Client::udpTransport)), 401);
}

// A relay confined to a few cores (taskset, a cpuset) starts a thread per core it may
// use, not per core of the machine.
TEST(RelayThreads, OnePerCoreTheProcessMayRunOn) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mine)) cores.push_back(c);
  for (size_t allowed : {size_t{1}, size_t{2}}) {
    if (allowed > cores.size()) continue;
    unsigned threads = 0;
    std::thread confined([&] {  // the affinity is the calling thread's; the test's own stays
      cpu_set_t set;
      CPU_ZERO(&set);
      for (size_t i = 0; i < allowed; ++i) CPU_SET(cores[i], &set);
      if (sched_setaffinity(0, sizeof set, &set) == 0) threads = turn::defaultRelayThreads();
    });
    confined.join();
    EXPECT_EQ(threads, allowed) << "cores allowed: " << allowed;
  }
}

}  // namespace
