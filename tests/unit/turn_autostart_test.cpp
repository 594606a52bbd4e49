#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/fs.h"
#include "common/signal_context.h"
#include "common/text.h"
#include "support/test_support.h"
#include "turn/autostart.h"
#include "turn/files.h"

using namespace turn;
namespace ip = boost::asio::ip;

namespace {

// A clean environment whose relay would listen on free loopback ports and advertise
// 127.0.0.1, so nothing is discovered.
struct LocalAutostart {
  CleanTurnEnv env;
  boost::asio::io_context io;
  int port = freePort();
  ScopedEnv ip{"KELVRA_TURN_PUBLIC_IP", "127.0.0.1"};
  ScopedEnv bind{"KELVRA_TURN_BIND", "127.0.0.1"};
  ScopedEnv listen{"KELVRA_TURN_PORT", std::to_string(port)};
  // The relay opens no relay port until a client allocates; any range serves.
  ScopedEnv minPort{"KELVRA_TURN_MIN_PORT", "40000"};
  ScopedEnv maxPort{"KELVRA_TURN_MAX_PORT", "40010"};

  // A port that both UDP and TCP can take on 127.0.0.1 right now.
  int freePort() {
    for (;;) {
      ip::tcp::acceptor a(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
      int p = a.local_endpoint().port();
      if (udpFree(p)) return p;
    }
  }
  bool udpFree(int p) {
    ip::udp::socket u(io);
    boost::system::error_code ec;
    u.open(ip::udp::v4(), ec);
    u.bind(ip::udp::endpoint(ip::make_address("127.0.0.1"), static_cast<uint16_t>(p)), ec);
    return !ec;
  }
};

struct Captured {
  TurnAutostart started;
  std::string out, err;
};

Captured autostart(SignalContext* ctx = nullptr) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Captured c{remoteDesktopTurnEnv(ctx), "", ""};
  c.out = testing::internal::GetCapturedStdout();
  c.err = testing::internal::GetCapturedStderr();
  return c;
}

}  // namespace

TEST(TurnAutostart, OnWhenUnsetOrTruthyOffForEverythingElse) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"", true},       {" \t", true},    {"1", true},      {" Yes ", true},
      {"TRUE", true},       {"on", true},     {"0", false},     {"false", false}, {"no", false},
      {"Off", false},       {"2", false},     {"enabled", false}};
  for (const auto& [value, want] : cases) {
    ScopedEnv v("KELVRA_TURN_AUTOSTART", value);
    EXPECT_EQ(turnAutostartEnabled(), want) << (value ? quote(*value) : "unset");
  }
}

TEST(TurnAutostart, StartsARelayAndHandsItsCoordinatesOver) {
  LocalAutostart local;
  ScopedEnv spacesOnly("RD_TURN_URL", "   ");  // counts as unset
  Captured c = autostart();
  ASSERT_TRUE(c.started.close) << c.err;
  std::string p = std::to_string(local.port);
  std::string udp = "turn:127.0.0.1:" + p + "?transport=udp", tcp = "turn:127.0.0.1:" + p + "?transport=tcp";
  EXPECT_EQ(c.out, "Embedded TURN relay: " + udp + ", " + tcp + " (realm 127.0.0.1)\n");
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(c.started.env, (std::vector<std::string>{"RD_TURN_URL=" + udp + "," + tcp,
                                                     "RD_TURN_SECRET=" + readTurnSecret().value(),
                                                     "RD_STUN_URL=stun:127.0.0.1:" + p}));
  EXPECT_EQ(readTurnState().value().PID, getpid());
  EXPECT_FALSE(local.udpFree(local.port));

  c.started.close();
  EXPECT_FALSE(pathExists(turnStatePath()));
  EXPECT_TRUE(local.udpFree(local.port));
  c.started.close();  // closing twice is harmless
}

TEST(TurnAutostart, CancellingTheContextClosesTheRelay) {
  LocalAutostart local;
  SignalContext ctx;
  Captured c = autostart(&ctx);
  ASSERT_TRUE(c.started.close) << c.err;
  ctx.cancel();
  for (int i = 0; i < 500 && pathExists(turnStatePath()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(pathExists(turnStatePath()));
  EXPECT_TRUE(local.udpFree(local.port));
}

TEST(TurnAutostart, LeavesAConfiguredRelayAlone) {
  const std::pair<const char*, const char*> configured[] = {
      {"RD_TURN_URL", "turn:relay.example:3478"}, {"RD_ICE_SERVERS", "[]"}, {"KELVRA_TURN_AUTOSTART", "false"}};
  for (const auto& [name, value] : configured) {
    SCOPED_TRACE(name);
    LocalAutostart local;
    ScopedEnv v(name, value);
    Captured c = autostart();
    EXPECT_FALSE(c.started.close);
    EXPECT_TRUE(c.started.env.empty());
    EXPECT_EQ(c.out + c.err, "");
    EXPECT_FALSE(pathExists(turnDir())) << "not even a secret is made";
  }
}

TEST(TurnAutostart, AFailureIsOneWarningAndNoRelay) {
  LocalAutostart local;
  ip::udp::socket taken(local.io, ip::udp::endpoint(ip::make_address("127.0.0.1"), static_cast<uint16_t>(local.port)));
  Captured c = autostart();
  EXPECT_FALSE(c.started.close);
  EXPECT_TRUE(c.started.env.empty());
  EXPECT_EQ(c.out, "");
  std::string where = "127.0.0.1:" + std::to_string(local.port);
  EXPECT_EQ(c.err, "kelvra-run: warning: embedded TURN server not started: listening on " + where +
                       ": listen udp " + where + ": bind: Address already in use\n");
  EXPECT_FALSE(pathExists(turnStatePath()));

  ScopedEnv badIP("KELVRA_TURN_PUBLIC_IP", "not-an-ip");
  c = autostart();
  EXPECT_EQ(c.err, "kelvra-run: warning: embedded TURN server not started: invalid public IP \"not-an-ip\"\n");
  EXPECT_FALSE(c.started.close);
}
