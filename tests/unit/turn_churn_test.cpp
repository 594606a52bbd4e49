// Allocations made and deleted on several relay threads while data races towards
// them from the other clients: the relay must answer every request throughout and end
// with every allocation it made deleted. Its worth is in the sanitizer builds (make
// test-sanitize), where a use after free or a data race on this path aborts the run.
#include "turn_server_fixture.h"

namespace {

using namespace turn_test;

TEST_F(RelayTest, AllocationsComeAndGoWhileDataRacesTowardsThem) {
  constexpr int kClients = 8, kRounds = 6, kBurst = 40;
  restartRelay(true, {}, nullptr, /*threads=*/4);
  // Each client's current relayed address, for the others to send to.
  std::vector<std::atomic<uint32_t>> ports(kClients);
  std::atomic<int> failures{0};
  auto run = [&](int self) {
    asio::io_context own;
    bool overTcp = self % 4 == 3;
    Client c(own, overTcp ? tcpAddr() : udpAddr, overTcp);
    for (int round = 0; round < kRounds; ++round) {
      auto alloc = c.allocate();
      if (Client::errorCode(alloc) != 0) {
        ++failures;
        return;
      }
      udp::endpoint relayed = relayedAddress(alloc);
      ports[self] = relayed.port();
      udp::endpoint target(relayed.address(), static_cast<uint16_t>(ports[(self + 1) % kClients].load()));
      if (target.port() == 0) target = relayed;
      if (Client::errorCode(c.request(stun::method::ChannelBind, withChannel(0x4000 + self, target))) != 0 ||
          Client::errorCode(c.request(stun::method::CreatePermission, withPeer(relayed))) != 0) {
        ++failures;
        return;
      }
      for (int i = 0; i < kBurst; ++i)
        c.sendRaw(stun::encodeChannelData(static_cast<uint16_t>(0x4000 + self), Bytes(100 + i, 'x'), overTcp));
      // Deleted while the neighbour's burst may still be on its way here.
      if (Client::errorCode(c.request(stun::method::Refresh, withLifetime(0))) != 0) ++failures;
    }
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) clients.emplace_back(run, i);
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures, 0) << "requests went unanswered or failed";
  Client after(io, udpAddr);
  EXPECT_EQ(Client::errorCode(after.allocate()), 0) << "the relay no longer serves";
  std::lock_guard lock(mu);
  EXPECT_EQ(deleted.size() + 1, created.size()) << "allocations left behind";
}

}  // namespace
