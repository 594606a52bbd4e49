/*
 * Checks how a host learns its public address: from a given text, then an environment variable,
 * then STUN servers, then its local IPv4 address. Most tests start a StunResponder, whose own
 * thread answers on a loopback UDP socket, and reach it through stunQuery directly or through the
 * server list that resolvePublicIP and stunPublicIP read from the environment. The responder
 * counts the requests it accepts, so a test can tell whether a query was sent, repeated or left
 * out. Environment settings are objects that are declared before the calls which depend on them.
 * The last test puts the same query to a coturn child process.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/fs.h"
#include "support/test_support.h"
#include "turn/proto/stun.h"
#include "turn/public_ip.h"

extern char** environ;

using namespace turn;
using boost::asio::ip::address;
using boost::asio::ip::make_address;

namespace {

// A UDP socket on 127.0.0.1 with an ephemeral port.
int bindLoopbackUdp(uint16_t& port) {
  // Close-on-exec keeps the socket out of a process that a test spawns while it is open.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure the result is -1 and `port` keeps the caller's value. On success the caller owns
  // the descriptor and has to close it.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  // sin_port was left at zero, so the kernel chose the port during bind. getsockname reads the
  // choice back into `sa`, and ntohs turns it into host order for the decimal text in server().
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

// A port on 127.0.0.1 where nothing listens (datagrams to it are refused).
std::string closedServer() {
  uint16_t port = 0;
  // Binding first makes the kernel name a free port. After the close the port refuses datagrams
  // for as long as nobody else binds it.
  int fd = bindLoopbackUdp(port);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(port);
}

// A STUN server on 127.0.0.1 that answers Binding requests in one of several ways.
class StunResponder {
public:
  // MappedOnly and ErrorResponse send their own reply. XorMapped, NoiseFirst and the later
  // requests of DropFirst reach the shared answer at the end of serve().
  enum class Mode {
    XorMapped,      // a proper answer
    MappedOnly,     // only the old MAPPED-ADDRESS attribute
    ErrorResponse,  // 400 Bad Request
    Silent,         // reads and never answers
    DropFirst,      // ignores the first request, answers its retransmission
    NoiseFirst,     // junk, a stranger's transaction and an indication before the answer
  };

  // The socket is bound before the thread starts, so server() names a working port once
  // construction ends, and an early request waits in the socket buffer. `reported` is what the
  // answers claim as the client's address; the default is no loopback address, so a test can tell
  // it from the real sender.
  explicit StunResponder(Mode mode, const char* reported = "198.51.100.9")
      : mode_(mode), reported_(make_address(reported)) {
    fd_ = bindLoopbackUdp(port_);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: set the flag, join, then close. serve() notices the flag after its current
  // poll, about 50 ms at worst. Closing earlier would leave the thread polling a descriptor number
  // that may already belong to something else.
  ~StunResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }

private:
  void serve() {
    uint8_t buf[2048];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout bounds how long the thread goes without looking at stop_. A timeout (0) and a
      // failed poll (-1) both go back to that test.
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto req = stun::parse(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
      // Datagrams that do not parse, other methods and other classes are dropped before the count,
      // so requests() speaks of Binding requests alone.
      if (!req || req->method != stun::method::Binding || req->cls != stun::Class::Request) continue;
      if (!req->attributes.empty()) continue;  // the client sends a bare request
      // Counted before the mode decides, so requests left unanswered are included; the Silent and
      // DropFirst tests depend on that.
      int count = ++requests_;
      // The address is the configured one, but the port is the sender's real source port.
      stun::Address mapped{reported_, ntohs(from.sin_port)};
      auto send = [&](const Bytes& b) {
        ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      };
      stun::Builder answer(stun::method::Binding, stun::Class::Success, req->id);
      // Inside this switch `continue` goes on with the while loop and skips the shared answer,
      // whereas `break` leaves the switch and reaches it.
      switch (mode_) {
        case Mode::Silent: continue;
        case Mode::DropFirst:
          if (count == 1) continue;
          break;
        case Mode::MappedOnly:
          send(stun::Builder(stun::method::Binding, stun::Class::Success, req->id)
                   .addAddress(stun::attr::MappedAddress, mapped)
                   .take());
          continue;
        case Mode::ErrorResponse:
          send(stun::Builder(stun::method::Binding, stun::Class::Error, req->id)
                   .addErrorCode(400, "Bad Request")
                   .take());
          continue;
        case Mode::NoiseFirst: {
          // Five bytes are less than the 20-byte STUN header, so this cannot parse as a message.
          send(Bytes{'h', 'e', 'l', 'l', 'o'});
          stun::TransactionId other = req->id;
          // Flipping the first byte guarantees an id different from the request's, in an otherwise
          // proper success response.
          other[0] ^= 0xFF;
          stun::Address wrong{make_address("203.0.113.99"), 1};
          send(stun::Builder(stun::method::Binding, stun::Class::Success, other)
                   .addXorAddress(stun::attr::XorMappedAddress, wrong)
                   .take());
          // This one carries the right transaction id and differs in its class. A client that
          // matched on the id alone would accept 203.0.113.99.
          send(stun::Builder(stun::method::Binding, stun::Class::Indication, req->id)
                   .addXorAddress(stun::attr::XorMappedAddress, wrong)
                   .take());
          break;
        }
        case Mode::XorMapped: break;
      }
      send(answer.addXorAddress(stun::attr::XorMappedAddress, mapped).take());
    }
  }

  Mode mode_;
  address reported_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Atomic because the test's thread sets stop_ and reads requests_ while serve() runs on thread_.
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Discovery never reaches the built-in public servers from a test.
struct NoPublicIPEnv {
  // Unset, because an address found here would be used before a STUN server is asked.
  ScopedEnv publicIP{"KELVRA_TURN_PUBLIC_IP", std::nullopt};
  ScopedEnv servers;
  explicit NoPublicIPEnv(const std::string& list) : servers("KELVRA_TURN_STUN_SERVERS", list) {}
};

}  // namespace

TEST(StunServers, BuiltInListOrAnOverride) {
  {
    ScopedEnv unset("KELVRA_TURN_STUN_SERVERS", std::nullopt);
    auto servers = stunServers();
    ASSERT_EQ(servers.size(), 3u);
    // Comparing the port suffixes pins the number and order of the servers but leaves the host
    // names open.
    const char* ports[] = {":19302", ":3478", ":443"};
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(servers[i].ends_with(ports[i])) << servers[i];
  }
  // The text splits at its commas into four pieces. Two are blank or empty and are dropped; the
  // other two lose their surrounding spaces.
  ScopedEnv list("KELVRA_TURN_STUN_SERVERS", " 127.0.0.1:1 , ,localhost:2,");
  EXPECT_EQ(stunServers(), (std::vector<std::string>{"127.0.0.1:1", "localhost:2"}));
}

TEST(ResolvePublicIP, GivenAddressesWinWithoutAnyQuery) {
  // This server would answer properly if asked, so the zero count at the end shows that no query
  // went out, even for the failing cases.
  StunResponder watcher(StunResponder::Mode::XorMapped);
  ScopedEnv servers("KELVRA_TURN_STUN_SERVERS", watcher.server());
  struct Case {
    const char* given;
    std::optional<std::string> env;
    const char* want;  // nullptr: an error
    const char* error;
  };
  // Surrounding white space is trimmed, and a blank `given` falls through to the variable. A bad
  // `given` is an error even when the variable holds a good address, and the message quotes the
  // trimmed text. A port or a zone such as %eth0 makes an address invalid, while an IPv4-mapped
  // address is kept in its IPv6 form.
  const Case cases[] = {
      {"203.0.113.7", std::nullopt, "203.0.113.7", nullptr},
      {" 203.0.113.7\n", "2001:db8::5", "203.0.113.7", nullptr},
      {"", "2001:db8::5", "2001:db8::5", nullptr},
      {"   ", " 2001:db8::5 ", "2001:db8::5", nullptr},
      {"::ffff:203.0.113.7", std::nullopt, "::ffff:203.0.113.7", nullptr},
      {"not-an-ip", "203.0.113.7", nullptr, "invalid public IP \"not-an-ip\""},
      {"", "\tbogus ", nullptr, "invalid public IP \"bogus\""},
      {"203.0.113", std::nullopt, nullptr, "invalid public IP \"203.0.113\""},
      {"203.0.113.7:3478", std::nullopt, nullptr, "invalid public IP \"203.0.113.7:3478\""},
      {"fe80::1%eth0", std::nullopt, nullptr, "invalid public IP \"fe80::1%eth0\""},
  };
  for (const Case& c : cases) {
    ScopedEnv env("KELVRA_TURN_PUBLIC_IP", c.env);
    auto got = resolvePublicIP(nullptr, c.given);
    if (c.want) {
      ASSERT_TRUE(got) << c.given << ": " << got.error().message;
      EXPECT_EQ(*got, make_address(c.want)) << c.given;
    } else {
      ASSERT_FALSE(got) << c.given;
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  EXPECT_EQ(watcher.requests(), 0);
}

TEST(StunQuery, ReadsTheXorMappedAddress) {
  StunResponder server(StunResponder::Mode::XorMapped);
  auto ip = stunQuery(nullptr, server.server());
  ASSERT_TRUE(ip) << ip.error().message;
  EXPECT_EQ(*ip, make_address("198.51.100.9"));
  // A prompt answer must stop the retransmissions, so the server sees a single request.
  EXPECT_EQ(server.requests(), 1);

  // The reported address may be IPv6 although the query itself travels over IPv4.
  StunResponder v6(StunResponder::Mode::XorMapped, "2001:db8::77");
  EXPECT_EQ(stunQuery(nullptr, v6.server()).value(), make_address("2001:db8::77"));
}

TEST(StunQuery, IgnoresStrangersAndRetransmits) {
  // Three unusable datagrams arrive ahead of the answer, so the client has to keep reading after a
  // mismatch instead of giving up.
  StunResponder noisy(StunResponder::Mode::NoiseFirst);
  auto ip = stunQuery(nullptr, noisy.server());
  ASSERT_TRUE(ip) << ip.error().message;
  EXPECT_EQ(*ip, make_address("198.51.100.9")) << "not the stranger's 203.0.113.99";

  StunResponder lossy(StunResponder::Mode::DropFirst);
  ip = stunQuery(nullptr, lossy.server());
  ASSERT_TRUE(ip) << ip.error().message;
  EXPECT_EQ(*ip, make_address("198.51.100.9"));
  // The request that was ignored plus the retransmission that got the answer.
  EXPECT_EQ(lossy.requests(), 2);
}

TEST(StunQuery, AnswersWithoutAnXorMappedAddressGiveNone) {
  StunResponder mappedOnly(StunResponder::Mode::MappedOnly);
  StunResponder refusing(StunResponder::Mode::ErrorResponse);
  std::string closed = closedServer();
  // A success without the wanted attribute, an error response and a refused datagram all end in
  // the same message, which names the server.
  for (const std::string& server : {mappedOnly.server(), refusing.server(), closed}) {
    auto ip = stunQuery(nullptr, server);
    ASSERT_FALSE(ip) << server;
    EXPECT_EQ(ip.error().message, "no XOR-MAPPED-ADDRESS from " + server);
  }
}

TEST(StunQuery, TimesOutOnASilentServerAfterRetransmitting) {
  StunResponder silent(StunResponder::Mode::Silent);
  auto ip = stunQuery(nullptr, silent.server());
  ASSERT_FALSE(ip);
  EXPECT_EQ(ip.error().message, "no XOR-MAPPED-ADDRESS from " + silent.server());
  // Sent at 0, 0.5 and 1.5 s; the next would be due after the 3 s deadline.
  EXPECT_GE(silent.requests(), 2);
  // Three is the count on a machine that keeps up; the lower bound of two leaves room for a slow
  // one.
  EXPECT_LE(silent.requests(), 3);
}

TEST(StunQuery, BadServerTextsFailBeforeAnyTraffic) {
  // A missing port, a port above 65535 and a service name fail on the text itself. The IPv6
  // literal is well formed but has no address usable for udp4, and its message has a different
  // shape.
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "dial udp4: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "dial udp4: address 127.0.0.1:99999: invalid port"},
      {"127.0.0.1:stun", "dial udp4: address 127.0.0.1:stun: invalid port"},
      {"[::1]:3478", "dial udp4 [::1]:3478: address ::1: no suitable address found"},
  };
  for (const auto& [server, message] : cases) {
    auto ip = stunQuery(nullptr, server);
    ASSERT_FALSE(ip) << server;
    EXPECT_EQ(ip.error().message, message);
  }
}

TEST(StunQuery, ResolvesHostNames) {
  auto hosts = readFile("/etc/hosts");
  // An unreadable hosts file skips the test as well.
  if (!hosts || hosts->find("localhost") == std::string::npos)
    GTEST_SKIP() << "localhost is not in /etc/hosts; resolving it might ask a DNS server";
  StunResponder server(StunResponder::Mode::XorMapped);
  std::string byName = "localhost:" + server.server().substr(server.server().rfind(':') + 1);
  auto ip = stunQuery(nullptr, byName);
  ASSERT_TRUE(ip) << ip.error().message;
  EXPECT_EQ(*ip, make_address("198.51.100.9"));
}

TEST(StunPublicIP, TheFirstServerThatAnswersWins) {
  StunResponder silent(StunResponder::Mode::Silent);
  StunResponder mappedOnly(StunResponder::Mode::MappedOnly);
  StunResponder good(StunResponder::Mode::XorMapped, "198.51.100.20");
  StunResponder later(StunResponder::Mode::XorMapped, "198.51.100.30");
  // The order is the point of the test: a timeout, then a useless reply, then a good answer, then
  // a server that must stay unasked.
  NoPublicIPEnv env(silent.server() + "," + mappedOnly.server() + "," + good.server() + "," + later.server());

  auto ip = resolvePublicIP(nullptr, "");
  ASSERT_TRUE(ip) << ip.error().message;
  EXPECT_EQ(*ip, make_address("198.51.100.20"));
  EXPECT_GE(silent.requests(), 1);
  // A matching reply without the attribute ends the query for that server at once, with no
  // retransmission.
  EXPECT_EQ(mappedOnly.requests(), 1);
  EXPECT_EQ(later.requests(), 0) << "the loop ends at the first answer";
}

TEST(StunPublicIP, WhenAllFailTheLastErrorAndTheLocalFallback) {
  StunResponder mappedOnly(StunResponder::Mode::MappedOnly);
  // Two servers failing in different ways show that the error kept is the last one, as its text
  // names mappedOnly.
  NoPublicIPEnv env(closedServer() + "," + mappedOnly.server());
  auto discovered = stunPublicIP(nullptr);
  ASSERT_FALSE(discovered);
  EXPECT_EQ(discovered.error().message, "no XOR-MAPPED-ADDRESS from " + mappedOnly.server());

  auto ip = resolvePublicIP(nullptr, " ");
  ASSERT_TRUE(ip) << "discovery errors never leave resolvePublicIP";
  EXPECT_EQ(*ip, localIPv4());

  // A list with no entries is an empty list and does not bring back the built-in servers. With
  // nobody asked there is no last error, so stunPublicIP has a message of its own.
  NoPublicIPEnv none(",");
  discovered = stunPublicIP(nullptr);
  ASSERT_FALSE(discovered);
  EXPECT_EQ(discovered.error().message, "no STUN server answered");
  EXPECT_EQ(resolvePublicIP(nullptr, "").value(), localIPv4());
}

TEST(StunPublicIP, ACancelledContextOpensNoSocket) {
  StunResponder server(StunResponder::Mode::XorMapped);
  NoPublicIPEnv env(server.server());
  SignalContext ctx;
  ctx.cancel();
  auto ip = stunQuery(&ctx, server.server());
  ASSERT_FALSE(ip);
  EXPECT_NE(ip.error().message.find("canceled"), std::string::npos) << ip.error().message;
  // Cancellation makes stunQuery fail, but resolvePublicIP still returns the local address.
  EXPECT_EQ(resolvePublicIP(&ctx, "").value(), localIPv4());
  EXPECT_EQ(server.requests(), 0);
}

TEST(LocalIPv4, FirstGlobalUnicastIPv4OrLoopback) {
  auto ifs = [](std::initializer_list<const char*> ips) {
    std::vector<InterfaceAddress> out;
    // `true` marks an address that has a network mask, which pickLocalIPv4 requires.
    for (const char* ip : ips) out.push_back({make_address(ip), true});
    return out;
  };
  EXPECT_EQ(pickLocalIPv4({}), make_address("127.0.0.1"));
  // Loopback and link-local addresses do not qualify, so the result here is the fallback, not the
  // first entry.
  EXPECT_EQ(pickLocalIPv4(ifs({"127.0.0.1", "169.254.10.20"})), make_address("127.0.0.1"));
  EXPECT_EQ(pickLocalIPv4(ifs({"127.0.0.1", "169.254.10.20", "192.168.1.20"})), make_address("192.168.1.20"));
  EXPECT_EQ(pickLocalIPv4(ifs({"::1", "2001:db8::1", "fe80::1", "10.0.0.5", "192.168.1.20"})),
            make_address("10.0.0.5"))
      << "IPv6 is skipped; private ranges count; the first one wins";
  // The unspecified, loopback, multicast and broadcast addresses are passed over until 172.16.0.9.
  EXPECT_EQ(pickLocalIPv4(ifs({"0.0.0.0", "127.1.2.3", "224.0.0.251", "255.255.255.255", "172.16.0.9"})),
            make_address("172.16.0.9"));
  EXPECT_EQ(pickLocalIPv4({{make_address("192.168.1.20"), false}, {make_address("10.1.1.1"), true}}),
            make_address("10.1.1.1"))
      << "an address without a network mask is no interface address";

  // The address depends on the machine, so only its general properties can be checked.
  address mine = localIPv4();
  EXPECT_TRUE(mine.is_v4());
  EXPECT_FALSE(mine.is_unspecified());
}

// A real, independent STUN server: coturn, when the machine has it.
TEST(StunQuery, AgainstCoturn) {
  const char* exe = "/usr/bin/turnserver";
  if (::access(exe, X_OK) != 0) GTEST_SKIP() << "coturn is not installed";
  TempDir dir;
  uint16_t port = 0;
  ::close(bindLoopbackUdp(port));
  std::string portText = std::to_string(port);
  std::vector<std::string> args = {exe,
                                   "-n",
                                   "--listening-ip=127.0.0.1",
                                   "--listening-port=" + portText,
                                   "--stun-only",
                                   "--no-tls",
                                   "--no-dtls",
                                   "--no-cli",
                                   "--log-file=" + (dir / "turnserver.log"),
                                   "--pidfile=" + (dir / "turnserver.pid"),
                                   "--no-stdout-log"};
  // The pointers lead into the strings of `args`, which must stay unchanged until posix_spawn
  // returns. The list has to end in a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(rc, 0) << "posix_spawn turnserver";
  // Runs on early returns from a failed ASSERT too, so the server does not outlive the test. Being
  // declared after `dir`, it ends the process before `dir` is destroyed. The test for pid <= 0
  // matters because kill(0) would signal the whole process group.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};

  // Until coturn listens, the port refuses and the query ends at once.
  std::string server = "127.0.0.1:" + portText;
  // Starts out as a failure so that the loop below runs at least once.
  Result<address> ip = fail("not asked yet");
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ip && std::chrono::steady_clock::now() < giveUp) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      // waitpid has already collected the child, so its pid may be given to another process; zero
      // keeps Reaper from signalling it.
      reaper.pid = 0;
      FAIL() << "turnserver exited: " << readFile(dir / "turnserver.log").value_or("(no log)");
    }
    ip = stunQuery(nullptr, server);
    if (!ip) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ip) << ip.error().message;
  // The query comes from loopback, so that is the address coturn sees and reports.
  EXPECT_EQ(*ip, make_address("127.0.0.1"));
}
