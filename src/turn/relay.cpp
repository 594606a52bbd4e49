#include "turn/relay.h"

#include <algorithm>
#include <ctime>
#include <type_traits>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>

#include "common/fs.h"
#include "common/hostport.h"
#include "common/text.h"
#include "turn/engine/quota.h"
#include "turn/engine/socket_open.h"
#include "turn/public_ip.h"

namespace turn {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using udp = ip::udp;
using tcp = ip::tcp;

namespace {

constexpr int kMaxPort = 65535;

// An absent public IP counts as IPv4.
ip::address advertised(const TurnOptions& opts) {
  return unmapIPv4(opts.PublicIP.value_or(ip::address(ip::address_v4::any())));
}

std::string nowRFC3339() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Everything opened so far; closing it is the error path of every step.
struct Sockets {
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>(1);
  std::optional<udp::socket> udpSocket;
  std::vector<StreamListener> listeners;
  bool shared = false;  // several threads: every socket takes SO_REUSEPORT
};

// Opens a listening socket (or acceptor) for `at`, ready to bind.
template <class Socket>
void openFor(Socket& socket, const typename Socket::endpoint_type& at, boost::system::error_code& ec) {
  openCloseOnExec(socket, at.protocol(), ec);
  if (!ec && at.address().is_v6()) socket.set_option(ip::v6_only(true), ec);
  // A restarted relay must not wait for connections of the last one in TIME_WAIT.
  if constexpr (std::is_same_v<Socket, tcp::acceptor>)
    if (!ec) socket.set_option(tcp::acceptor::reuse_address(true), ec);
}

// With several threads, each binds a socket of its own to the address. A plain
// socket is bound first, as a probe: the port must be free of everyone, another
// relay of ours included, exactly as without threads.
template <class Socket>
void bindListening(Socket& socket, const typename Socket::endpoint_type& at, bool shared,
                   boost::system::error_code& ec) {
  if (shared) {
    Socket probe(socket.get_executor());
    openFor(probe, at, ec);
    if (!ec) probe.bind(at, ec);
    if (ec) return;
    probe.close(ec);
    socket.set_option(ReusePort(true), ec);
  }
  if (!ec) socket.bind(at, ec);
}

Result<> openUdp(Sockets& s, const udp::endpoint& at, const std::string& text) {
  boost::system::error_code ec;
  udp::socket socket(*s.io);
  openFor(socket, at, ec);
  if (!ec) bindListening(socket, at, s.shared, ec);
  if (ec) return fail("listening on " + text + ": listen udp " + text + ": bind: " + ec.message(), ec);
  s.udpSocket.emplace(std::move(socket));
  return {};
}

Result<tcp::acceptor> openTcp(Sockets& s, const tcp::endpoint& at) {
  boost::system::error_code ec;
  tcp::acceptor acceptor(*s.io);
  openFor(acceptor, at, ec);
  if (!ec) bindListening(acceptor, at, s.shared, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  return acceptor;
}

Result<std::shared_ptr<asio::ssl::context>> loadKeyPair(const std::string& cert, const std::string& key) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  tls->use_certificate_chain_file(cert, ec);
  if (ec) return fail("loading TLS key pair: open " + cert + ": " + ec.message(), ec);
  tls->use_private_key_file(key, asio::ssl::context::pem, ec);
  if (ec) return fail("loading TLS key pair: open " + key + ": " + ec.message(), ec);
  return tls;
}

// Every allocation holds a socket, so the usual soft limit of 1024 descriptors would
// cap the relay near a thousand allocations; the hard limit is the real bound.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Each allocation and each port held by EVEN-PORT takes a relay port and a unit of
// its client's quota. One address may hold at most half of the range, whatever the
// quota says: the default quota (100) is larger than the default range (41 ports), so
// one client could otherwise take every port and lock everyone else out.
int effectiveQuota(const TurnOptions& opts, Logger& log) {
  if (opts.Quota < 1) return opts.Quota;
  int ports = opts.MaxPort - opts.MinPort + 1;
  int share = std::max(1, ports / 2);
  if (opts.Quota <= share) return opts.Quota;
  log.info(strprintf("per-IP allocation quota %d lowered to %d: half of the %d relay ports", opts.Quota, share, ports));
  return share;
}

}  // namespace

// URI hosts put IPv6 addresses in brackets (RFC 7064, RFC 7065).
std::vector<std::string> turnURLs(const TurnOptions& opts) {
  std::string at = joinHostPort(advertised(opts), opts.Port);
  std::vector<std::string> urls{"turn:" + at + "?transport=udp"};
  if (opts.EnableTCP) urls.push_back("turn:" + at + "?transport=tcp");
  if (opts.EnableTLS) urls.push_back("turns:" + joinHostPort(advertised(opts), opts.TLSPort) + "?transport=tcp");
  return urls;
}

std::string stunURL(const TurnOptions& opts) { return "stun:" + joinHostPort(advertised(opts), opts.Port); }

Result<std::shared_ptr<EmbeddedTurn>> startEmbeddedTurn(SignalContext* ctx, const TurnOptions& opts) {
  if (opts.MinPort < 1 || opts.MaxPort < opts.MinPort || opts.MaxPort > kMaxPort)
    return fail(strprintf("invalid relay port range %d-%d", opts.MinPort, opts.MaxPort));
  // A number beyond 16 bits would bind its low bits while every URL shows the number,
  // and 0 would bind a different random port for UDP and for TCP.
  for (auto [name, port] : {std::pair{"port", opts.Port}, std::pair{"TLS port", opts.TLSPort}})
    if (port < 1 || port > kMaxPort) return fail(strprintf("invalid %s %d: not in 1-65535", name, port));
  if (opts.Secret.empty()) return fail("empty TURN shared secret");
  // A listener on a relay port would be a peer reachable through an allocation: a
  // client could reach the relay's own listener through its relayed address and nest
  // allocations there, beyond its quota.
  auto insideRange = [&](int port) { return port >= opts.MinPort && port <= opts.MaxPort; };
  if (insideRange(opts.Port))
    return fail(strprintf("UDP/TCP port %d is inside the relay port range %d-%d: choose ports outside it", opts.Port,
                          opts.MinPort, opts.MaxPort));
  if (opts.EnableTLS && insideRange(opts.TLSPort))
    return fail(strprintf("TLS port %d is inside the relay port range %d-%d: choose ports outside it", opts.TLSPort,
                          opts.MinPort, opts.MaxPort));
  bool v4 = advertised(opts).is_v4();
  std::string bindText = !opts.BindIP.empty() ? opts.BindIP : v4 ? "0.0.0.0" : "::";
  boost::system::error_code ec;
  ip::address bindIP = ip::make_address(bindText, ec);
  if (ec || bindIP.is_v4() != v4)
    return fail("listening on " + joinHostPort(bindText, opts.Port) + ": invalid bind address " + quote(bindText));

  raiseDescriptorLimit();
  LoggerFactory loggers(opts.LogLevel);
  for (const char* scope : {"turn", "turnc", "allocation"}) loggers.setScopeLevel(scope, opts.LogLevel);
  Logger log = loggers.newLogger("turn");
  auto quota = std::make_shared<Quota>(effectiveQuota(opts, log));

  Sockets s;
  unsigned threads = opts.Threads > 0 ? static_cast<unsigned>(std::min(opts.Threads, 64)) : defaultRelayThreads();
  s.shared = threads > 1;
  std::string udpText = joinHostPort(bindText, opts.Port);
  if (auto r = openUdp(s, udp::endpoint(bindIP, static_cast<uint16_t>(opts.Port)), udpText); !r)
    return tl::unexpected(r.error());
  if (opts.EnableTCP) {
    auto acceptor = openTcp(s, tcp::endpoint(bindIP, static_cast<uint16_t>(opts.Port)));
    if (!acceptor)
      return fail("listening on tcp " + udpText + ": listen tcp " + udpText + ": bind: " + acceptor.error().message);
    s.listeners.push_back({std::move(*acceptor), nullptr});
  }
  if (opts.EnableTLS) {
    auto tls = loadKeyPair(opts.CertFile, opts.KeyFile);
    if (!tls) return tl::unexpected(tls.error());
    std::string tlsText = joinHostPort(bindText, opts.TLSPort);
    auto acceptor = openTcp(s, tcp::endpoint(bindIP, static_cast<uint16_t>(opts.TLSPort)));
    if (!acceptor)
      return fail("listening on tls " + tlsText + ": listen tcp " + tlsText + ": bind: " + acceptor.error().message);
    s.listeners.push_back({std::move(*acceptor), *tls});
  }

  ServerConfig config;
  ServerSettings& settings = config.settings;
  config.io = s.io;
  config.udp = std::move(s.udpSocket);
  config.listeners = std::move(s.listeners);
  settings.relays = {advertised(opts), bindIP, static_cast<uint16_t>(opts.MinPort),
                     static_cast<uint16_t>(opts.MaxPort)};
  settings.realm = opts.Realm;
  settings.auth = timeWindowedAuthHandler(opts.Secret, log);
  settings.quota = [quota](auto&, auto&, const udp::endpoint& client) { return quota->allow(client.address()); };
  settings.onAllocationCreated = [quota, log](const AllocationEvent& e) {
    quota->add(e.client.address());
    log.info("allocation created src=" + joinHostPort(e.client.address(), e.client.port()) +
             " relay=" + joinHostPort(e.relayed.address(), e.relayed.port()) + " protocol=" + e.protocol);
  };
  settings.onAllocationDeleted = [quota, log](const AllocationEvent& e) {
    quota->remove(e.client.address());
    log.info("allocation deleted src=" + joinHostPort(e.client.address(), e.client.port()) + " protocol=" + e.protocol);
  };
  settings.onReservationHeld = [quota](const udp::endpoint& client) { quota->add(client.address()); };
  settings.onReservationReleased = [quota](const udp::endpoint& client) { quota->remove(client.address()); };
  settings.loggers = loggers;
  settings.allowLoopbackPeers = opts.AllowLoopbackPeers;
  config.threads = threads;
  settings.ownAddresses = interfaceAddresses();
  settings.ownAddresses.push_back(advertised(opts));
  if (!bindIP.is_unspecified()) settings.ownAddresses.push_back(bindIP);
  auto server = Server::start(std::move(config));
  if (!server) return tl::unexpected(server.error());

  auto relay = std::make_shared<EmbeddedTurn>();
  relay->server = std::move(*server);
  relay->urls = turnURLs(opts);
  relay->stunURL = stunURL(opts);
  relay->secret = opts.Secret;
  relay->realm = opts.Realm;
  relay->state = {relay->urls, relay->stunURL, opts.Realm, opts.PublicIP ? advertised(opts).to_string() : "",
                  opts.Port, opts.TLSPort, static_cast<int>(getpid()), nowRFC3339()};
  if (auto w = writeTurnState(relay->state); !w) {
    (void)relay->server->close();
    return tl::unexpected(w.error());
  }
  if (ctx) {
    // Sleeps until the context is cancelled or the relay closed some other way.
    relay->closer_ = std::thread([ctx, weak = std::weak_ptr(relay), closing = relay->closing_.readFd()] {
      waitReadable({ctx->cancelFd(), closing}, kForever);
      if (!ctx->cancelled()) return;
      if (auto r = weak.lock()) (void)r->Close();
    });
  }
  return relay;
}

Result<> EmbeddedTurn::Close() {
  Result<> result;
  std::call_once(closeOnce_, [&] {
    result = server ? server->close() : Result<>{};
    auto current = readTurnState();
    if (current && current->PID == getpid()) (void)removeFile(turnStatePath());
    closing_.wake();
  });
  return result;
}

EmbeddedTurn::~EmbeddedTurn() {
  (void)Close();
  if (!closer_.joinable()) return;
  // The closer holds the last reference when it is the one closing.
  if (closer_.get_id() == std::this_thread::get_id()) closer_.detach();
  else closer_.join();
}

}  // namespace turn
