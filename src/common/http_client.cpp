// The only unit that includes Beast and Asio: they compile slowly, so nothing else
// should pay for them. Every network operation runs on a private io_context with a
// timer racing it, which gives blocking calls with connect, idle and total time-outs.
#include "common/http_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "common/crypto.h"
#include "common/embedded.h"
#include "common/text.h"
#include "common/wake_pipe.h"

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// ---------------------------------------------------------------------------
// URLs

struct Url {
  std::string scheme;  // lower-case
  std::string userinfo;
  std::string host;  // IPv6 literals without brackets
  uint16_t port = 0;
  bool explicitPort = false;
  std::string target;  // path and query, never empty
};

uint16_t defaultPort(const std::string& scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return 0;
}

bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first &&
         (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

// Length of a leading "scheme:" (without the colon), or 0 when there is none.
size_t schemeLength(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ':') return i;
    if (!isSchemeChar(s[i], i == 0)) return 0;
  }
  return 0;
}

std::optional<uint16_t> parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// Splits "host", "host:port", "[v6]" or "[v6]:port"; an empty port means none.
bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(hp.substr(1, close - 1));
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? "" : std::string(rest.substr(1));
    return true;
  }
  size_t colon = hp.rfind(':');
  if (colon != std::string_view::npos && hp.find(':') != colon) return false;  // bare IPv6
  host = std::string(hp.substr(0, colon));
  port = colon == std::string_view::npos ? "" : std::string(hp.substr(colon + 1));
  return true;
}

Result<Url> parseUrl(const std::string& text) {
  auto bad = [&](const std::string& why) { return fail("parse " + quote(text) + ": " + why); };
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return bad("invalid control character in URL");
  size_t sl = schemeLength(text);
  if (sl == 0 || text.compare(sl, 3, "://") != 0) return bad("missing protocol scheme");
  Url u;
  u.scheme = toLower(std::string_view(text).substr(0, sl));
  std::string_view rest = std::string_view(text).substr(sl + 3);
  rest = rest.substr(0, rest.find('#'));
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  u.target = target.empty()          ? "/"
             : target.front() == '?' ? "/" + std::string(target)
                                     : std::string(target);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string port;
  if (!splitHostPort(authority, u.host, port))
    return bad("invalid host " + quote(std::string(authority)));
  if (u.host.empty()) return bad("missing host");
  u.explicitPort = !port.empty();
  if (u.explicitPort) {
    auto p = parsePort(port);
    if (!p) return bad("invalid port " + quote(":" + port) + " after host");
    u.port = *p;
  } else {
    u.port = defaultPort(u.scheme);
  }
  return u;
}

std::string hostForHeader(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string hostPort(const std::string& host, uint16_t port) {
  return hostForHeader(host) + ":" + std::to_string(port);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    int hi = -1, lo = -1;
    if (s[i] == '%' && i + 2 < s.size() && (hi = hexValue(s[i + 1])) >= 0 &&
        (lo = hexValue(s[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The five components of RFC 3986 (the fragment is never needed here).
struct UriParts {
  std::string scheme;
  bool hasAuthority = false;
  std::string authority;
  std::string path;
  bool hasQuery = false;
  std::string query;
};

UriParts splitUri(std::string_view s) {
  UriParts p;
  s = s.substr(0, s.find('#'));
  if (size_t sl = schemeLength(s); sl > 0) {
    p.scheme = std::string(s.substr(0, sl));
    s = s.substr(sl + 1);
  }
  if (s.substr(0, 2) == "//") {
    p.hasAuthority = true;
    size_t end = s.find_first_of("/?", 2);
    p.authority = std::string(s.substr(2, end == std::string_view::npos ? end : end - 2));
    s = end == std::string_view::npos ? "" : s.substr(end);
  }
  size_t q = s.find('?');
  p.path = std::string(s.substr(0, q));
  if (q != std::string_view::npos) {
    p.hasQuery = true;
    p.query = std::string(s.substr(q + 1));
  }
  return p;
}

std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./" || in == "/.") {
      in = in.size() == 2 ? std::string_view("/") : in.substr(2);
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t next = in.find('/', in.front() == '/' ? 1 : 0);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view{} : in.substr(next);
    }
  }
  return out;
}

std::string mergePaths(const UriParts& base, const std::string& ref) {
  if (base.hasAuthority && base.path.empty()) return "/" + ref;
  size_t slash = base.path.rfind('/');
  return slash == std::string::npos ? ref : base.path.substr(0, slash + 1) + ref;
}

std::string composeUri(const UriParts& p) {
  std::string s = p.scheme.empty() ? "" : p.scheme + ":";
  if (p.hasAuthority) s += "//" + p.authority;
  s += p.path;
  if (p.hasQuery) s += "?" + p.query;
  return s;
}

// ---------------------------------------------------------------------------
// Proxies

std::string firstEnv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::string v = getEnv(name);
    if (!v.empty()) return v;
  }
  return "";
}

bool isIpAddress(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

bool inCidr(const std::string& host, const std::string& cidr) {
  error_code ec;
  auto addr = net::ip::make_address(host, ec);
  if (ec) return false;
  if (addr.is_v4()) {
    auto n = net::ip::make_network_v4(cidr, ec);
    return !ec && n.canonical() == net::ip::network_v4(addr.to_v4(), n.prefix_length()).canonical();
  }
  auto n = net::ip::make_network_v6(cidr, ec);
  return !ec && n.canonical() == net::ip::network_v6(addr.to_v6(), n.prefix_length()).canonical();
}

bool noProxyEntryMatches(std::string entry, const std::string& host, int port) {
  if (entry.find('/') != std::string::npos) return inCidr(host, entry);
  std::string entryHost, entryPort;
  if (!splitHostPort(entry, entryHost, entryPort)) entryHost = entry;  // bare IPv6
  if (!entryPort.empty() && std::to_string(port) != entryPort) return false;
  if (startsWith(entryHost, "*.")) entryHost.erase(0, 1);
  if (startsWith(entryHost, ".")) entryHost.erase(0, 1);
  if (endsWith(entryHost, ".")) entryHost.pop_back();
  if (entryHost.empty()) return false;
  if (host == entryHost) return true;
  if (isIpAddress(host)) return false;
  return host.size() > entryHost.size() && endsWith(host, entryHost) &&
         host[host.size() - entryHost.size() - 1] == '.';
}

struct Proxy {
  std::string host;
  uint16_t port = 0;
  std::string authorization;  // "Basic ...", or empty
};

// Accepts "host:port" without a scheme, as curl does; the port defaults to curl's 1080.
Result<Proxy> parseProxy(const std::string& text) {
  std::string withScheme =
      schemeLength(text) > 0 && text.find("://") != std::string::npos ? text : "http://" + text;
  auto u = parseUrl(withScheme);
  if (!u) return wrap("invalid proxy URL: ", u.error());
  if (u->scheme != "http")
    return fail("proxy scheme " + quote(u->scheme) + " is not supported (use http://)");
  Proxy p{u->host, u->explicitPort ? u->port : uint16_t{1080}, ""};
  if (!u->userinfo.empty()) {
    size_t colon = u->userinfo.find(':');
    std::string user = percentDecode(std::string_view(u->userinfo).substr(0, colon));
    std::string pass = colon == std::string::npos
                           ? ""
                           : percentDecode(std::string_view(u->userinfo).substr(colon + 1));
    p.authorization = "Basic " + base64(asBytes(user + ":" + pass));
  }
  return p;
}

// ---------------------------------------------------------------------------
// TLS trust

std::string opensslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool isRegularFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<> loadEmbeddedBundle(SSL_CTX* ctx) {
  std::string_view pem = embeddedCaBundle();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  STACK_OF(X509_INFO)* infos =
      bio ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  int added = 0;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1) ++added;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  ERR_clear_error();
  if (added == 0) return fail("tls: no CA certificates found on this system and none compiled in");
  return {};
}

// The static OpenSSL's compiled-in default paths may not exist on the target machine,
// so the usual bundle locations are probed explicitly before the embedded copy.
Result<> loadTrust(SSL_CTX* ctx) {
  bool configured = false;
  std::string file = getEnv("SSL_CERT_FILE");
  if (!file.empty() && isRegularFile(file)) {
    if (SSL_CTX_load_verify_locations(ctx, file.c_str(), nullptr) != 1)
      return fail("tls: loading CA certificates from " + file + ": " + opensslError());
    configured = true;
  }
  std::string dirs = getEnv("SSL_CERT_DIR");
  for (size_t pos = 0; pos <= dirs.size() && !dirs.empty();) {
    size_t end = std::min(dirs.find(':', pos), dirs.size());
    std::string dir = dirs.substr(pos, end - pos);
    if (!dir.empty() && isDirectory(dir) &&
        SSL_CTX_load_verify_locations(ctx, nullptr, dir.c_str()) == 1)
      configured = true;
    pos = end + 1;
  }
  if (configured) return {};
  static const char* const bundles[] = {
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
      "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
      "/etc/ssl/ca-bundle.pem",                             // openSUSE
      "/etc/pki/tls/cacert.pem",                            // OpenELEC
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
      "/etc/ssl/cert.pem",                                  // Alpine, macOS
      "/usr/local/etc/openssl/cert.pem",                    // Homebrew on Intel macOS
      "/opt/homebrew/etc/openssl@3/cert.pem",               // Homebrew on Apple silicon
      "/usr/local/share/certs/ca-root-nss.crt",             // FreeBSD
  };
  for (const char* path : bundles) {
    if (isRegularFile(path) && SSL_CTX_load_verify_locations(ctx, path, nullptr) == 1) return {};
    ERR_clear_error();
  }
  return loadEmbeddedBundle(ctx);
}

// ---------------------------------------------------------------------------
// Time limits

std::string durationText(Millis d) {
  if (d.count() % 1000 == 0) return formatDuration(d);
  return std::to_string(d.count()) + "ms";
}

struct Limits {
  HttpOptions options;
  SteadyClock::time_point deadline = SteadyClock::time_point::max();

  SteadyClock::time_point within(Millis d) const {
    auto now = SteadyClock::now();
    return deadline - now < d ? deadline : now + d;
  }
  bool expired() const { return SteadyClock::now() >= deadline; }
  std::string totalText() const {
    return "request exceeded its time limit of " + durationText(options.totalTimeout);
  }
};

// ---------------------------------------------------------------------------
// One connection: the private io_context, the socket and the optional TLS layer.

struct OpResult {
  error_code ec;
  size_t bytes = 0;
  bool timedOut = false;
};

class Connection {
public:
  explicit Connection(int cancelFd) : socket_(ioc_), resolver_(ioc_), timer_(ioc_) {
    // A duplicate, because the stream descriptor closes what it owns.
    if (int fd = cancelFd >= 0 ? ::fcntl(cancelFd, F_DUPFD_CLOEXEC, 0) : -1; fd >= 0)
      cancel_.emplace(ioc_, fd);
  }

  tcp::socket& lowest() { return tls_ ? tls_->next_layer() : socket_; }

  template <class F>
  void withStream(F&& f) {
    if (tls_)
      f(*tls_);
    else
      f(socket_);
  }

  // Runs one asynchronous operation to completion, cancelling it at `expiry`.
  // `initiate(done)` starts it; `done(ec, bytes)` is its completion.
  template <class Initiate>
  OpResult await(SteadyClock::time_point expiry, Initiate&& initiate) {
    OpResult r;
    bool finished = false;
    timer_.expires_at(expiry);
    auto abandon = [&] {
      error_code ignored;
      resolver_.cancel();
      lowest().cancel(ignored);
    };
    timer_.async_wait([&](error_code ec) {
      if (ec || finished) return;
      r.timedOut = true;
      abandon();
    });
    if (cancel_)
      cancel_->async_wait(net::posix::descriptor_base::wait_read, [&](error_code ec) {
        if (!ec && !finished) abandon();
      });
    initiate([&](error_code ec, size_t n) {
      finished = true;
      r.ec = ec;
      r.bytes = n;
      timer_.cancel();
      if (cancel_) cancel_->cancel();
    });
    ioc_.restart();
    ioc_.run();
    if (!r.ec) r.timedOut = false;
    return r;
  }

  void close() {
    error_code ec;
    lowest().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close(ec);
  }

  net::io_context ioc_;
  tcp::socket socket_;  // moved into tls_ once the handshake starts
  tcp::resolver resolver_;
  net::steady_timer timer_;
  std::optional<net::posix::stream_descriptor> cancel_;  // readable: abandon the request
  std::unique_ptr<ssl::context> tlsContext_;
  std::optional<ssl::stream<tcp::socket>> tls_;
  boost::beast::flat_buffer buffer_;
};

// A failure before any response header, with whether another attempt may help.
struct Failure {
  Error error;
  bool retryable = true;
};
using Attempt = tl::expected<std::unique_ptr<class NetResponse>, Failure>;

tl::unexpected<Failure> failure(std::string message, bool retryable = true) {
  return tl::unexpected<Failure>(Failure{Error{std::move(message), {}}, retryable});
}

// Worded as Go's net/http words the common cases.
std::string sysMessage(const error_code& ec) {
  if (ec == net::error::eof || ec == http::error::end_of_stream) return "EOF";
  if (ec == net::error::host_not_found) return "no such host";
  if (ec == http::error::partial_message || ec == ssl::error::stream_truncated)
    return "unexpected EOF";
  return ec.message();
}

// ---------------------------------------------------------------------------
// Dialing

Result<std::vector<tcp::endpoint>> resolve(Connection& c, const std::string& host, uint16_t port,
                                           SteadyClock::time_point expiry) {
  error_code ec;
  auto literal = net::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  std::vector<tcp::endpoint> endpoints;
  OpResult r = c.await(expiry, [&](auto done) {
    c.resolver_.async_resolve(host, std::to_string(port),
                              [&, done](error_code e, const tcp::resolver::results_type& results) {
                                for (const auto& entry : results)
                                  endpoints.push_back(entry.endpoint());
                                done(e, 0);
                              });
  });
  if (r.timedOut) return fail("dial tcp: lookup " + host + ": i/o timeout");
  if (r.ec) return fail("dial tcp: lookup " + host + ": " + sysMessage(r.ec));
  if (endpoints.empty()) return fail("dial tcp: lookup " + host + ": no such host");
  return endpoints;
}

std::string endpointText(const tcp::endpoint& ep) {
  return hostPort(ep.address().to_string(), ep.port());
}

// Tries each address in turn, as Go's dialer does, and reports the last failure.
Result<> dial(Connection& c, const std::string& host, uint16_t port,
              SteadyClock::time_point expiry) {
  auto endpoints = resolve(c, host, port, expiry);
  if (!endpoints) return tl::unexpected(endpoints.error());
  std::string last;
  for (const auto& ep : *endpoints) {
    error_code ignored;
    c.socket_.close(ignored);
    OpResult r = c.await(expiry, [&](auto done) {
      c.socket_.async_connect(ep, [done](error_code e) { done(e, 0); });
    });
    if (!r.ec) return {};
    last = "dial tcp " + endpointText(ep) + ": " +
           (r.timedOut ? "i/o timeout" : "connect: " + sysMessage(r.ec));
    if (r.timedOut || SteadyClock::now() >= expiry) break;
  }
  return fail(last);
}

// Opens a CONNECT tunnel through the proxy to host:port.
tl::expected<void, Failure> connectTunnel(Connection& c, const Proxy& proxy, const Url& url,
                                          SteadyClock::time_point expiry) {
  std::string authority = hostPort(url.host, url.port);
  std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxy.authorization.empty()) req += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  req += "\r\n";
  OpResult w =
      c.await(expiry, [&](auto done) { net::async_write(c.socket_, net::buffer(req), done); });
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body
  OpResult r = w.ec ? w : c.await(expiry, [&](auto done) {
    http::async_read_header(c.socket_, c.buffer_, parser, done);
  });
  if (r.timedOut) return failure("proxyconnect tcp: i/o timeout");
  if (r.ec) return failure("proxyconnect tcp: " + sysMessage(r.ec));
  unsigned status = parser.get().result_int();
  if (status != 200) {
    std::string reason(parser.get().reason());
    return failure("proxyconnect tcp: proxy refused CONNECT " + authority + ": " +
                       std::to_string(status) + " " + reason,
                   status >= 500);
  }
  c.buffer_.consume(c.buffer_.size());
  return {};
}

tl::expected<void, Failure> startTls(Connection& c, const Url& url,
                                     SteadyClock::time_point expiry) {
  c.tlsContext_ = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX* ctx = c.tlsContext_->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (auto trust = loadTrust(ctx); !trust) return failure(trust.error().message, false);
  c.tls_.emplace(std::move(c.socket_), *c.tlsContext_);
  SSL* ssl = c.tls_->native_handle();
  if (isIpAddress(url.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, url.host.c_str());
    SSL_set1_host(ssl, url.host.c_str());
  }
  OpResult r = c.await(expiry, [&](auto done) {
    c.tls_->async_handshake(ssl::stream_base::client, [done](error_code e) { done(e, 0); });
  });
  if (!r.ec) return {};
  if (r.timedOut) return failure("net/http: TLS handshake timeout");
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK)
    return failure(
        std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify),
        false);
  return failure("tls: handshake failed: " + sysMessage(r.ec));
}

// Connects to the origin, directly or through the environment's proxy, with TLS
// for https. Returns the request target to send (absolute for a plain proxy).
tl::expected<std::string, Failure> open(Connection& c, const Url& url, const std::string& urlText,
                                        const Limits& limits, std::string& proxyAuth) {
  auto expiry = limits.within(limits.options.connectTimeout);
  std::string proxyText = limits.options.useProxy ? proxyFor(urlText) : "";
  std::optional<Proxy> proxy;
  if (!proxyText.empty()) {
    auto p = parseProxy(proxyText);
    if (!p) return failure(p.error().message, false);
    proxy = *p;
  }
  auto dialed =
      proxy ? dial(c, proxy->host, proxy->port, expiry) : dial(c, url.host, url.port, expiry);
  if (!dialed) return failure((proxy ? "proxyconnect tcp: " : "") + dialed.error().message);
  if (url.scheme == "https") {
    if (proxy) {
      if (auto t = connectTunnel(c, *proxy, url, expiry); !t) return tl::unexpected(t.error());
    }
    if (auto t = startTls(c, url, expiry); !t) return tl::unexpected(t.error());
    return url.target;
  }
  if (!proxy) return url.target;
  proxyAuth = proxy->authorization;
  std::string absolute = url.scheme + "://" + hostForHeader(url.host);
  if (url.explicitPort) absolute += ":" + std::to_string(url.port);
  return absolute + url.target;
}

std::string buildRequest(const Url& url, const std::string& target, const std::string& proxyAuth) {
  std::string host = hostForHeader(url.host);
  if (url.port != defaultPort(url.scheme)) host += ":" + std::to_string(url.port);
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host +
                    "\r\nUser-Agent: kelvra-run\r\nAccept: */*\r\nConnection: close\r\n";
  if (!proxyAuth.empty()) req += "Proxy-Authorization: " + proxyAuth + "\r\n";
  return req + "\r\n";
}

// ---------------------------------------------------------------------------
// Responses

class NetResponse final : public HttpResponse {
public:
  NetResponse(std::unique_ptr<Connection> conn, std::string urlText, Limits limits)
      : conn_(std::move(conn)), url_(std::move(urlText)), limits_(std::move(limits)) {
    parser_.header_limit(1 << 20);
    // Not boost::none: Beast 1.74 compares Content-Length against an empty optional
    // and rejects every sized body.
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
    // Beast sizes each socket read by the buffer's spare room: keep it large.
    conn_->buffer_.reserve(64 * 1024);
  }
  ~NetResponse() override { conn_->close(); }

  int status() const override { return static_cast<int>(parser_.get().result_int()); }
  std::string statusText() const override {
    std::string reason(parser_.get().reason());
    if (reason.empty()) reason = std::string(http::obsolete_reason(parser_.get().result()));
    return std::to_string(status()) + " " + reason;
  }
  int64_t contentLength() const override {
    auto n = parser_.content_length();
    return n ? static_cast<int64_t>(*n) : -1;
  }
  std::string location() const { return std::string(parser_.get()[http::field::location]); }

  // Reads until the header is complete; each socket read gets a fresh idle window.
  tl::expected<void, Failure> readHeader() {
    while (!parser_.is_header_done()) {
      OpResult r = readSome();
      if (r.timedOut)
        return failure(prefix() + timeoutText() + " while awaiting headers", !limits_.expired());
      if (r.ec && r.ec != http::error::need_buffer) return failure(prefix() + sysMessage(r.ec));
    }
    if (parser_.is_done()) finish();
    if (!parser_.chunked()) {
      direct_ = true;
      remaining_ = contentLength();
    }
    return {};
  }

  Result<size_t> read(char* buf, size_t n) override {
    if (done_ || n == 0) return 0;
    return direct_ ? readDirect(buf, n) : readChunked(buf, n);
  }

private:
  // Sized and read-until-close bodies skip the parser: the socket reads land in the
  // caller's buffer, which is what makes large downloads as fast as curl's.
  Result<size_t> readDirect(char* buf, size_t n) {
    if (remaining_ >= 0)
      n = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(n)));
    size_t got = 0;
    if (conn_->buffer_.size() > 0) {  // body bytes that arrived with the header
      got = net::buffer_copy(net::buffer(buf, n), conn_->buffer_.data());
      conn_->buffer_.consume(got);
    } else {
      OpResult r = conn_->await(limits_.within(limits_.options.idleTimeout), [&](auto done) {
        conn_->withStream([&](auto& stream) { stream.async_read_some(net::buffer(buf, n), done); });
      });
      if (r.timedOut) return fail(prefix() + timeoutText());
      if (r.ec == net::error::eof && remaining_ < 0) {
        finish();
        return 0;
      }
      if (r.ec == net::error::eof) return fail(prefix() + truncatedText());
      if (r.ec) return fail(prefix() + sysMessage(r.ec));
      got = r.bytes;
    }
    received_ += static_cast<int64_t>(got);
    if (remaining_ >= 0 && (remaining_ -= static_cast<int64_t>(got)) == 0) finish();
    return got;
  }

  Result<size_t> readChunked(char* buf, size_t n) {
    auto& body = parser_.get().body();
    body.data = buf;
    body.size = n;
    for (;;) {
      OpResult r = readSome();
      size_t got = n - body.size;
      received_ += static_cast<int64_t>(got);
      if (r.timedOut) return fail(prefix() + timeoutText());
      if (r.ec == http::error::partial_message) return fail(prefix() + truncatedText());
      if (r.ec && r.ec != http::error::need_buffer) return fail(prefix() + sysMessage(r.ec));
      if (parser_.is_done()) finish();
      if (got > 0 || done_) return got;
    }
  }

  OpResult readSome() {
    return conn_->await(limits_.within(limits_.options.idleTimeout), [&](auto done) {
      conn_->withStream(
          [&](auto& stream) { http::async_read_some(stream, conn_->buffer_, parser_, done); });
    });
  }
  void finish() {
    done_ = true;
    conn_->close();
  }
  std::string prefix() const { return "Get " + quote(url_) + ": "; }
  std::string timeoutText() const {
    if (limits_.expired()) return limits_.totalText();
    return "no data received for " + durationText(limits_.options.idleTimeout);
  }
  std::string truncatedText() const {
    std::string s = "unexpected EOF: connection closed after " + std::to_string(received_);
    if (contentLength() >= 0) s += " of " + std::to_string(contentLength());
    return s + " body bytes";
  }

  std::unique_ptr<Connection> conn_;
  std::string url_;
  Limits limits_;
  http::response_parser<http::buffer_body> parser_;
  int64_t received_ = 0;
  bool done_ = false;
  bool direct_ = false;
  int64_t remaining_ = -1;  // body bytes still due; -1 until the connection closes
};

Attempt exchange(const std::string& urlText, const Limits& limits) {
  auto url = parseUrl(urlText);
  if (!url) return failure(url.error().message, false);
  if (url->scheme != "http" && url->scheme != "https")
    return failure("Get " + quote(urlText) + ": unsupported protocol scheme " + quote(url->scheme),
                   false);
  auto conn = std::make_unique<Connection>(limits.options.cancelFd);
  std::string proxyAuth;
  auto target = open(*conn, *url, urlText, limits, proxyAuth);
  auto prefix = "Get " + quote(urlText) + ": ";
  if (!target)
    return failure(prefix + target.error().error.message,
                   target.error().retryable && !limits.expired());
  std::string req = buildRequest(*url, *target, proxyAuth);
  OpResult w = conn->await(limits.within(limits.options.idleTimeout), [&](auto done) {
    conn->withStream([&](auto& stream) { net::async_write(stream, net::buffer(req), done); });
  });
  if (w.timedOut)
    return failure(prefix + "i/o timeout while sending the request", !limits.expired());
  if (w.ec) return failure(prefix + sysMessage(w.ec));
  auto resp = std::make_unique<NetResponse>(std::move(conn), urlText, limits);
  if (auto h = resp->readHeader(); !h) return tl::unexpected(h.error());
  return resp;
}

class FileResponse final : public HttpResponse {
public:
  FileResponse(int fd, int64_t size, std::string path)
      : fd_(fd), size_(size), path_(std::move(path)) {}
  ~FileResponse() override {
    if (fd_ >= 0) ::close(fd_);
  }
  int status() const override { return fd_ >= 0 ? 200 : 404; }
  std::string statusText() const override { return fd_ >= 0 ? "200 OK" : "404 Not Found"; }
  int64_t contentLength() const override { return size_; }
  Result<size_t> read(char* buf, size_t n) override {
    if (fd_ < 0) return 0;
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR)
        return pathError("read", path_, std::error_code(errno, std::generic_category()));
    }
  }

private:
  int fd_;
  int64_t size_;
  std::string path_;
};

Result<std::unique_ptr<HttpResponse>> openFileUrl(const std::string& urlText) {
  std::string_view rest = std::string_view(urlText).substr(7);  // after "file://"
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (startsWith(rest, "localhost/")) rest.remove_prefix(9);
  if (!startsWith(rest, "/"))
    return fail("Get " + quote(urlText) + ": file URLs must name an absolute local path");
  std::string path = percentDecode(rest);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR))
    return std::unique_ptr<HttpResponse>(new FileResponse(-1, -1, path));
  if (fd < 0) return pathError("open", path, std::error_code(errno, std::generic_category()));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("Get " + quote(urlText) + ": " + path + " is not a regular file");
  }
  return std::unique_ptr<HttpResponse>(new FileResponse(fd, st.st_size, path));
}

// ---------------------------------------------------------------------------
// Retries and redirects

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void logRetry(const HttpOptions& o, int nextAttempt, const std::string& reason) {
  std::string line = o.logPrefix + "retrying (attempt " + std::to_string(nextAttempt) + " of " +
                     std::to_string(o.maxAttempts) + "): " + reason + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Backoff before attempt k+1: 0.5 s, 1 s, 2 s ...
Millis backoffDelay(int attempt) { return Millis{500 << std::min(attempt - 1, 4)}; }

// One hop: up to maxAttempts for connection failures and 5xx answers. No attempt
// starts whose back-off would already run past the total deadline.
Attempt fetchWithRetries(const std::string& urlText, const Limits& limits) {
  const HttpOptions& o = limits.options;
  int attempts = std::max(o.maxAttempts, 1);
  for (int attempt = 1;; ++attempt) {
    Attempt a = exchange(urlText, limits);
    Millis delay = backoffDelay(attempt);
    bool last = attempt >= attempts || limits.deadline - SteadyClock::now() <= delay ||
                waitReadable({o.cancelFd}, Millis{0});
    if (a && ((*a)->status() < 500 || last)) return a;
    if (!a && (!a.error().retryable || last)) return a;
    logRetry(o, attempt + 1, a ? "HTTP " + (*a)->statusText() : a.error().error.message);
    a = failure("");  // drop the connection before waiting
    std::this_thread::sleep_for(delay);
  }
}

Result<std::unique_ptr<HttpResponse>> get(const std::string& url, const HttpOptions& options) {
  if (startsWith(toLower(url.substr(0, 7)), "file://")) return openFileUrl(url);
  Limits limits{options};
  if (options.totalTimeout.count() > 0) limits.deadline = SteadyClock::now() + options.totalTimeout;
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    Attempt a = fetchWithRetries(current, limits);
    if (!a) return tl::unexpected(a.error().error);
    std::string location = (*a)->location();
    if (!isRedirect((*a)->status()) || location.empty())
      return std::unique_ptr<HttpResponse>(std::move(*a));
    if (redirects >= options.maxRedirects)
      return fail("Get " + quote(current) + ": stopped after " +
                  std::to_string(options.maxRedirects) + " redirects");
    current = resolveUrl(current, location);
  }
}

}  // namespace

std::string resolveUrl(const std::string& base, const std::string& reference) {
  UriParts b = splitUri(base), r = splitUri(reference), t;
  if (!r.scheme.empty() || r.hasAuthority) {
    t = r;
    t.path = removeDotSegments(r.path);
    if (t.scheme.empty()) t.scheme = b.scheme;
    return composeUri(t);
  }
  t.scheme = b.scheme;
  t.hasAuthority = b.hasAuthority;
  t.authority = b.authority;
  if (r.path.empty()) {
    t.path = b.path;
    t.hasQuery = r.hasQuery || b.hasQuery;
    t.query = r.hasQuery ? r.query : b.query;
    return composeUri(t);
  }
  t.path = removeDotSegments(r.path.front() == '/' ? r.path : mergePaths(b, r.path));
  t.hasQuery = r.hasQuery;
  t.query = r.query;
  return composeUri(t);
}

bool proxyBypassed(const std::string& rawHost, int port, const std::string& noProxy) {
  std::string host = toLower(rawHost);
  if (startsWith(host, "[") && endsWith(host, "]")) host = host.substr(1, host.size() - 2);
  if (endsWith(host, ".")) host.pop_back();
  size_t pos = 0;
  while (pos <= noProxy.size()) {
    size_t end = std::min(noProxy.find(',', pos), noProxy.size());
    std::string entry = toLower(trim(std::string_view(noProxy).substr(pos, end - pos)));
    pos = end + 1;
    if (entry == "*") return true;
    if (!entry.empty() && noProxyEntryMatches(entry, host, port)) return true;
  }
  return false;
}

std::string proxyFor(const std::string& url) {
  auto u = parseUrl(url);
  if (!u) return "";
  std::string proxy;
  if (u->scheme == "https")
    proxy = firstEnv({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  else if (u->scheme == "http")
    proxy = firstEnv({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  if (proxy.empty() || proxyBypassed(u->host, u->port, firstEnv({"no_proxy", "NO_PROXY"})))
    return "";
  return proxy;
}

Result<std::unique_ptr<HttpResponse>> httpGet(const std::string& url, const HttpOptions& options) {
  try {
    return get(url, options);
  } catch (const std::exception& e) {
    return fail("Get " + quote(url) + ": " + e.what());
  }
}
