// The only unit that includes Beast: it compiles slowly, so nothing else should pay
// for it. Every network operation runs on a private io_context with a timer racing
// it, which gives blocking calls with connect, idle and total time-outs.
#include "common/http_client.h"

#include <fcntl.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstring>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "common/file_response.h"
#include "common/hostport.h"
#include "common/proxy.h"
#include "common/text.h"
#include "common/tls_trust.h"
#include "common/url.h"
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
// Time limits

std::string durationText(Millis d) {
  // Whole seconds go to formatDuration; the rest stays in milliseconds, so 1500 becomes "1500ms".
  if (d.count() % 1000 == 0) return formatDuration(d);
  return std::to_string(d.count()) + "ms";
}

// The caller's options plus one absolute deadline for the whole request. The default, the largest
// time point, means no total limit: within() then yields now + d and expired() stays false.
struct Limits {
  HttpOptions options;
  SteadyClock::time_point deadline = SteadyClock::time_point::max();

  SteadyClock::time_point within(Millis d) const {
    auto now = SteadyClock::now();
    // The shorter limit wins: with 5 s left and a window of 30 s, the operation ends at the
    // deadline, after 5 s.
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

// Turns asynchronous Asio operations into blocking ones: await() starts one, runs the private
// io_context until nothing is pending, and returns the outcome. open() sets the connection up in
// stages (dial, perhaps a proxy tunnel, perhaps TLS), and NetResponse then owns it and reads from
// it.
class Connection {
public:
  explicit Connection(int cancelFd) : socket_(ioc_), resolver_(ioc_), timer_(ioc_) {
    // A duplicate, because the stream descriptor closes what it owns.
    if (int fd = cancelFd >= 0 ? ::fcntl(cancelFd, F_DUPFD_CLOEXEC, 0) : -1; fd >= 0)
      cancel_.emplace(ioc_, fd);
  }

  // Once tls_ exists, socket_ has been moved from, so cancelling and closing must go to the socket
  // inside the TLS stream.
  tcp::socket& lowest() { return tls_ ? tls_->next_layer() : socket_; }

  template <class F>
  void withStream(F&& f) {
    // The two streams have different types, so `f` has to be a generic callable that compiles for
    // both.
    if (tls_)
      f(*tls_);
    else
      f(socket_);
  }

  // Runs one asynchronous operation to completion, cancelling it at `expiry`.
  // `initiate(done)` starts it; `done(ec, bytes)` is its completion.
  template <class Initiate>
  OpResult await(SteadyClock::time_point expiry, Initiate&& initiate) {
    // The handlers below hold references to these locals. That works because run() returns only
    // after each of them has been called, whether by completion or by cancellation.
    OpResult r;
    bool finished = false;
    timer_.expires_at(expiry);
    auto abandon = [&] {
      error_code ignored;
      resolver_.cancel();
      lowest().cancel(ignored);
    };
    timer_.async_wait([&](error_code ec) {
      // Cancelling a timer cannot recall a handler that is already queued, which then arrives
      // without an error. The `finished` test keeps it from marking a completed operation as timed
      // out.
      if (ec || finished) return;
      r.timedOut = true;
      abandon();
    });
    if (cancel_)
      cancel_->async_wait(net::posix::descriptor_base::wait_read, [&](error_code ec) {
        // No flag is set here, so a request abandoned through the cancel descriptor shows up as
        // the operation's own "cancelled" error and not as a time-out.
        if (!ec && !finished) abandon();
      });
    initiate([&](error_code ec, size_t n) {
      finished = true;
      r.ec = ec;
      r.bytes = n;
      // The operation is over, so the two other waits are cancelled; otherwise run() would go on
      // until the timer expired.
      timer_.cancel();
      if (cancel_) cancel_->cancel();
    });
    // A context that ran out of work counts as stopped; without the restart, run() would return at
    // once from the second await() on.
    ioc_.restart();
    ioc_.run();
    // The timer can fire while the operation's success is already queued and past cancelling. The
    // result then counts as a success.
    if (!r.ec) r.timedOut = false;
    return r;
  }

  // May run twice, from finish() and from NetResponse's destructor; the second call finds the
  // socket closed and its error is dropped.
  void close() {
    error_code ec;
    lowest().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close(ec);
  }

  // Declared first and so destroyed last: the socket, resolver, timer and descriptor below refer
  // to it. For the same reason tlsContext_ stands before tls_.
  net::io_context ioc_;
  tcp::socket socket_;  // moved into tls_ once the handshake starts
  tcp::resolver resolver_;
  net::steady_timer timer_;
  std::optional<net::posix::stream_descriptor> cancel_;  // readable: abandon the request
  std::unique_ptr<ssl::context> tlsContext_;
  std::optional<ssl::stream<tcp::socket>> tls_;
  // Bytes received but not yet consumed. It outlives a single parser, so body bytes that came in
  // with the header are still here for readDirect().
  boost::beast::flat_buffer buffer_;
};

// A failure before any response header, with whether another attempt may help.
struct Failure {
  Error error;
  bool retryable = true;
};
using Attempt = tl::expected<std::unique_ptr<class NetResponse>, Failure>;

// Retryable unless the caller says otherwise; `false` is for failures that a repeat would meet
// again, such as a URL that does not parse or a rejected certificate.
tl::unexpected<Failure> failure(std::string message, bool retryable = true) {
  return tl::unexpected<Failure>(Failure{Error{std::move(message), {}}, retryable});
}

// Worded as Go's net/http words the common cases.
std::string sysMessage(const error_code& ec) {
  // Beast has codes of its own for a closed connection: end_of_stream before a message has begun,
  // partial_message in the middle of one.
  if (ec == net::error::eof || ec == http::error::end_of_stream) return "EOF";
  if (ec == net::error::host_not_found) return "no such host";
  if (ec == http::error::partial_message || ec == ssl::error::stream_truncated)
    return "unexpected EOF";
  return ec.message();
}

// ---------------------------------------------------------------------------
// Dialing

bool isIpLiteral(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

Result<std::vector<tcp::endpoint>> resolve(Connection& c, const std::string& host, uint16_t port,
                                           SteadyClock::time_point expiry) {
  error_code ec;
  // An address literal needs no lookup, so it skips the resolver and yields exactly one endpoint.
  auto literal = net::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  std::vector<tcp::endpoint> endpoints;
  OpResult r = c.await(expiry, [&](auto done) {
    c.resolver_.async_resolve(host, std::to_string(port),
                              [&, done](error_code e, const tcp::resolver::results_type& results) {
                                // `done` is captured by value because this handler runs after the
                                // initiating lambda has returned. `endpoints` can be a reference,
                                // since await() does not return before the handler has run.
                                for (const auto& entry : results)
                                  endpoints.push_back(entry.endpoint());
                                done(e, 0);
                              });
  });
  // Tested before `ec`, because a timed-out operation also carries an error, the one from its
  // cancellation.
  if (r.timedOut) return fail("dial tcp: lookup " + host + ": i/o timeout");
  if (r.ec) return fail("dial tcp: lookup " + host + ": " + sysMessage(r.ec));
  if (endpoints.empty()) return fail("dial tcp: lookup " + host + ": no such host");
  return endpoints;
}

std::string endpointText(const tcp::endpoint& ep) {
  // Passing the text and not the address object picks the overload without unmapIPv4, so an
  // IPv4-mapped address appears in the error as it was dialed.
  return joinHostPort(ep.address().to_string(), ep.port());
}

// Tries each address in turn, as Go's dialer does, and reports the last failure.
Result<> dial(Connection& c, const std::string& host, uint16_t port,
              SteadyClock::time_point expiry) {
  // The lookup and the connection attempts share one expiry: if the lookup takes 4 s of a 10 s
  // window, 6 s remain for all addresses together.
  auto endpoints = resolve(c, host, port, expiry);
  if (!endpoints) return tl::unexpected(endpoints.error());
  std::string last;
  for (const auto& ep : *endpoints) {
    error_code ignored;
    // A failed attempt leaves the socket open with its address family. Closed, it is opened anew
    // by async_connect for the family of the next endpoint, so an IPv4 address can follow an IPv6
    // one.
    c.socket_.close(ignored);
    OpResult r = c.await(expiry, [&](auto done) {
      c.socket_.async_connect(ep, [done](error_code e) { done(e, 0); });
    });
    if (!r.ec) return {};
    last = "dial tcp " + endpointText(ep) + ": " +
           (r.timedOut ? "i/o timeout" : "connect: " + sysMessage(r.ec));
    // After the expiry the remaining addresses would time out at once and replace the message of
    // the attempt that used up the time.
    if (r.timedOut || SteadyClock::now() >= expiry) break;
  }
  // `last` is set by now: resolve() reports an empty list as an error, so the loop ran at least
  // once.
  return fail(last);
}

// Opens a CONNECT tunnel through the proxy to host:port.
tl::expected<void, Failure> connectTunnel(Connection& c, const Proxy& proxy, const Url& url,
                                          SteadyClock::time_point expiry) {
  std::string authority = joinHostPort(url.host, url.port);
  std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxy.authorization.empty()) req += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  req += "\r\n";
  OpResult w =
      c.await(expiry, [&](auto done) { net::async_write(c.socket_, net::buffer(req), done); });
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body
  // A failed write takes the place of the read result, so the two checks below cover both steps.
  OpResult r = w.ec ? w : c.await(expiry, [&](auto done) {
    http::async_read_header(c.socket_, c.buffer_, parser, done);
  });
  if (r.timedOut) return failure("proxyconnect tcp: i/o timeout");
  if (r.ec) return failure("proxyconnect tcp: " + sysMessage(r.ec));
  unsigned status = parser.get().result_int();
  if (status != 200) {
    std::string reason(parser.get().reason());
    // A 5xx answer, such as 502, may pass and is worth another attempt; others, such as 407 for
    // missing credentials, are final.
    return failure("proxyconnect tcp: proxy refused CONNECT " + authority + ": " +
                       std::to_string(status) + " " + reason,
                   status >= 500);
  }
  // The same buffer receives the origin's answer next. Bytes left over from the proxy would be
  // parsed as the start of that answer.
  c.buffer_.consume(c.buffer_.size());
  return {};
}

tl::expected<void, Failure> startTls(Connection& c, const Url& url,
                                     SteadyClock::time_point expiry) {
  c.tlsContext_ = std::make_unique<ssl::context>(ssl::context::tls_client);
  // The context is fully configured before the stream is made from it: an SSL object takes over
  // settings such as the verify mode when it is created, and later changes to the context would
  // not reach it.
  SSL_CTX* ctx = c.tlsContext_->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (auto trust = loadTrust(ctx); !trust) return failure(trust.error().message, false);
  c.tls_.emplace(std::move(c.socket_), *c.tlsContext_);
  SSL* ssl = c.tls_->native_handle();
  // An address is compared with the IP entries of the certificate and sends no server name, as SNI
  // carries host names only. A name is both sent and compared; without SSL_set1_host a valid
  // certificate for some other host would be accepted.
  if (isIpLiteral(url.host)) {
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
  // Separates a rejected certificate, which a retry would not change, from a handshake that broke
  // off for another reason and may succeed next time.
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
  // One window for the lookup, connecting, the proxy tunnel and the TLS handshake together, not
  // one for each step.
  auto expiry = limits.within(limits.options.connectTimeout);
  std::string proxyText = limits.options.useProxy ? proxyFor(urlText) : "";
  std::optional<Proxy> proxy;
  if (!proxyText.empty()) {
    // A proxy setting that does not parse ends the request without a retry; there is no fallback
    // to a direct connection.
    auto p = parseProxy(proxyText);
    if (!p) return failure(p.error().message, false);
    proxy = *p;
  }
  auto dialed =
      proxy ? dial(c, proxy->host, proxy->port, expiry) : dial(c, url.host, url.port, expiry);
  if (!dialed) return failure((proxy ? "proxyconnect tcp: " : "") + dialed.error().message);
  if (url.scheme == "https") {
    if (proxy) {
      // The tunnel has to stand before startTls(), whose handshake goes through it to the origin
      // and not to the proxy.
      if (auto t = connectTunnel(c, *proxy, url, expiry); !t) return tl::unexpected(t.error());
    }
    if (auto t = startTls(c, url, expiry); !t) return tl::unexpected(t.error());
    // proxyAuth stays empty on this path. The credentials went out with CONNECT, and in the
    // tunneled request they would reach the origin.
    return url.target;
  }
  if (!proxy) return url.target;
  proxyAuth = proxy->authorization;
  std::string absolute = url.scheme + "://" + hostForHeader(url.host);
  // The port goes by explicitPort here, while the Host header in buildRequest() leaves out the
  // scheme's default port, so the two can differ.
  if (url.explicitPort) absolute += ":" + std::to_string(url.port);
  return absolute + url.target;
}

std::string buildRequest(const Url& url, const std::string& target, const std::string& proxyAuth) {
  std::string host = hostForHeader(url.host);
  if (url.port != defaultPort(url.scheme)) host += ":" + std::to_string(url.port);
  // "Connection: close" makes each connection serve one request. It also lets a body without a
  // stated length end when the server closes.
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host +
                    "\r\nUser-Agent: kelvra-run\r\nAccept: */*\r\nConnection: close\r\n";
  if (!proxyAuth.empty()) req += "Proxy-Authorization: " + proxyAuth + "\r\n";
  return req + "\r\n";
}

// ---------------------------------------------------------------------------
// Responses

class NetResponse final : public HttpResponse {
public:
  // readHeader() has to succeed before the status, the header fields or read() are of use;
  // exchange() calls it before handing the object out.
  NetResponse(std::unique_ptr<Connection> conn, std::string urlText, Limits limits)
      : conn_(std::move(conn)), url_(std::move(urlText)), limits_(std::move(limits)) {
    newParser();
    // Beast sizes each socket read by the buffer's spare room: keep it large.
    conn_->buffer_.reserve(64 * 1024);
  }
  ~NetResponse() override { conn_->close(); }

  int status() const override { return static_cast<int>(parser_->get().result_int()); }
  std::string statusText() const override {
    std::string reason(parser_->get().reason());
    // A status line may come without a reason phrase; the standard one is filled in, so a bare 200
    // reads "200 OK".
    if (reason.empty()) reason = std::string(http::obsolete_reason(parser_->get().result()));
    return std::to_string(status()) + " " + reason;
  }
  int64_t contentLength() const override {
    // No length is given for a chunked body or one that lasts until the connection closes; both
    // yield -1.
    auto n = parser_->content_length();
    return n ? static_cast<int64_t>(*n) : -1;
  }
  std::string location() const { return std::string(parser_->get()[http::field::location]); }

  // Reads until the final header is complete, skipping interim answers (100
  // Continue, 103 Early Hints) as curl does; each socket read gets a fresh idle window.
  tl::expected<void, Failure> readHeader() {
    for (;;) {
      while (!parser_->is_header_done()) {
        OpResult r = readSome();
        if (r.timedOut) return headerTimeout();
        // A repaired status line is already back in the buffer, so the loop parses again with the
        // new parser.
        if ((r.ec == http::error::bad_status || r.ec == http::error::bad_reason) && completeStatusLine())
          continue;
        // need_buffer is no failure: it says that the parser has body bytes and no place for them,
        // and no body buffer is set while the header is read.
        if (r.ec && r.ec != http::error::need_buffer) return failure(prefix() + sysMessage(r.ec));
      }
      // 101 is below 200 but final, as no further HTTP answer follows it. The other 1xx answers
      // are dropped, and a new parser takes the next header, since a parser handles a single
      // message.
      if (status() < 100 || status() >= 200 || status() == 101) break;
      newParser();
    }
    // The message can be complete without a body, as with 204 or "Content-Length: 0". The
    // connection is then closed at once and read() reports the end.
    if (parser_->is_done()) finish();
    if (!parser_->chunked()) {
      direct_ = true;
      remaining_ = contentLength();
    }
    return {};
  }

  Result<size_t> read(char* buf, size_t n) override {
    // 0 marks the end of the body, but a call with n == 0 also gets it, whatever is left to read.
    if (done_ || n == 0) return 0;
    return direct_ ? readDirect(buf, n) : readChunked(buf, n);
  }

private:
  void newParser() {
    parser_.emplace();
    // A header may take up to 1 MiB (1 << 20 bytes); a larger one makes the parser fail.
    parser_->header_limit(1 << 20);
    // Not boost::none: Beast 1.74 compares Content-Length against an empty optional
    // and rejects every sized body.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  tl::expected<void, Failure> headerTimeout() const {
    // An idle time-out may be retried; once the total deadline has passed, another attempt would
    // have no time left.
    return failure(prefix() + timeoutText() + " while awaiting headers", !limits_.expired());
  }

  // Beast refuses a status line without a reason phrase ("HTTP/1.1 200"), which
  // RFC 9112 allows and servers send. It refuses before taking any byte of the
  // header from the buffer, so the line there can be given an empty reason
  // ("HTTP/1.1 200 ") and parsed again. False when the line is not of that kind.
  bool completeStatusLine() {
    auto& buffer = conn_->buffer_;
    // A flat buffer keeps its bytes in one contiguous block, so a single view covers them all.
    std::string_view all(static_cast<const char*>(buffer.data().data()), buffer.size());
    size_t lineEnd = all.find("\r\n");
    if (lineEnd == std::string_view::npos) return false;
    std::string_view line = all.substr(0, lineEnd);
    // "HTTP/1.1 200" has 8 + 1 + 3 = 12 characters. The patched line has 13 and cannot match
    // again, so readHeader() does not repeat the repair forever.
    bool bare = line.size() == 12 && startsWith(line, "HTTP/") && line[8] == ' ' &&
                std::all_of(line.begin() + 9, line.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!bare) return false;
    // The copy comes before consume(), because `line` and `all` are views into that buffer.
    std::string patched = std::string(line) + " " + std::string(all.substr(lineEnd));
    buffer.consume(buffer.size());
    auto room = buffer.prepare(patched.size());
    std::memcpy(room.data(), patched.data(), patched.size());
    buffer.commit(patched.size());
    newParser();
    return true;
  }

  // Sized and read-until-close bodies skip the parser: the socket reads land in the
  // caller's buffer, which is what makes large downloads as fast as curl's.
  Result<size_t> readDirect(char* buf, size_t n) {
    // Never asks for more than the body still holds: with 10 bytes due and room for 4096, n
    // becomes 10.
    if (remaining_ >= 0)
      n = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(n)));
    size_t got = 0;
    // These bytes come before anything still in the socket and must be handed out first. The copy
    // is bounded by the smaller side: 5 buffered bytes and room for 4096 return 5, without a
    // socket read.
    if (conn_->buffer_.size() > 0) {  // body bytes that arrived with the header
      got = net::buffer_copy(net::buffer(buf, n), conn_->buffer_.data());
      conn_->buffer_.consume(got);
    } else {
      OpResult r = conn_->await(limits_.within(limits_.options.idleTimeout), [&](auto done) {
        conn_->withStream([&](auto& stream) { stream.async_read_some(net::buffer(buf, n), done); });
      });
      if (r.timedOut) return fail(prefix() + timeoutText());
      // Without a stated length the close is the regular end. Over TLS a close without the closing
      // alert arrives as stream_truncated instead and is reported as an error below.
      if (r.ec == net::error::eof && remaining_ < 0) {
        finish();
        return 0;
      }
      if (r.ec == net::error::eof) return fail(prefix() + truncatedText());
      if (r.ec) return fail(prefix() + sysMessage(r.ec));
      got = r.bytes;
    }
    received_ += static_cast<int64_t>(got);
    // Counts down for sized bodies only. At 0 the connection is closed right away, without waiting
    // for the server to do it.
    if (remaining_ >= 0 && (remaining_ -= static_cast<int64_t>(got)) == 0) finish();
    return got;
  }

  Result<size_t> readChunked(char* buf, size_t n) {
    auto& body = parser_->get().body();
    // The parser writes decoded bytes straight into the caller's buffer and lowers body.size to
    // the room left: with n = 1000 and 300 left, 700 bytes were delivered.
    body.data = buf;
    body.size = n;
    // A read may bring nothing but chunk framing. Returning 0 then would look like the end of the
    // body, so the loop goes on until there are bytes or the message is complete.
    for (;;) {
      OpResult r = readSome();
      size_t got = n - body.size;
      received_ += static_cast<int64_t>(got);
      if (r.timedOut) return fail(prefix() + timeoutText());
      if (r.ec == http::error::partial_message) return fail(prefix() + truncatedText());
      // need_buffer means that the caller's buffer is full; the next read() supplies another one.
      if (r.ec && r.ec != http::error::need_buffer) return fail(prefix() + sysMessage(r.ec));
      if (parser_->is_done()) finish();
      if (got > 0 || done_) return got;
    }
  }

  OpResult readSome() {
    // The idle window starts anew with each call, so a slow transfer goes on as long as data keeps
    // arriving and the total deadline allows it.
    return conn_->await(limits_.within(limits_.options.idleTimeout), [&](auto done) {
      conn_->withStream(
          [&](auto& stream) { http::async_read_some(stream, conn_->buffer_, *parser_, done); });
    });
  }
  void finish() {
    done_ = true;
    conn_->close();
  }
  std::string prefix() const { return getErrorPrefix(url_); }
  std::string timeoutText() const {
    // within() cuts the idle window at the deadline, so the same timer stands for both limits; the
    // clock tells which one to report.
    if (limits_.expired()) return limits_.totalText();
    return "no data received for " + durationText(limits_.options.idleTimeout);
  }
  std::string truncatedText() const {
    // Gives "closed after 700 of 1000 body bytes", or just the count received when the length is
    // unknown.
    std::string s = "unexpected EOF: connection closed after " + std::to_string(received_);
    if (contentLength() >= 0) s += " of " + std::to_string(contentLength());
    return s + " body bytes";
  }

  std::unique_ptr<Connection> conn_;
  std::string url_;
  Limits limits_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  int64_t received_ = 0;
  bool done_ = false;
  bool direct_ = false;
  int64_t remaining_ = -1;  // body bytes still due; -1 until the connection closes
};

// One complete attempt on a new connection: parse, connect, send, read the header. The body is
// left for the caller to read. On a failure the connection is destroyed with its owner.
Attempt exchange(const std::string& urlText, const Limits& limits) {
  auto url = parseUrl(urlText);
  if (!url) return failure(url.error().message, false);
  if (url->scheme != "http" && url->scheme != "https")
    return failure(getErrorPrefix(urlText) + "unsupported protocol scheme " + quote(url->scheme),
                   false);
  auto conn = std::make_unique<Connection>(limits.options.cancelFd);
  std::string proxyAuth;
  auto target = open(*conn, *url, urlText, limits, proxyAuth);
  auto prefix = getErrorPrefix(urlText);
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
  // The response takes over the connection and a copy of the limits, so later body reads still
  // obey the deadline set in get().
  auto resp = std::make_unique<NetResponse>(std::move(conn), urlText, limits);
  if (auto h = resp->readHeader(); !h) return tl::unexpected(h.error());
  return resp;
}

// ---------------------------------------------------------------------------
// Retries and redirects

bool isRedirect(int status) {
  // Other 3xx answers, such as 304, are not followed and reach the caller as they are.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Backoff before attempt k+1: 0.5 s, 1 s, 2 s ...
Millis backoffDelay(int attempt) { return Millis{500 << std::min(attempt - 1, 4)}; }

// One hop: up to maxAttempts for connection failures and 5xx answers. No attempt
// starts whose back-off would already run past the total deadline.
Attempt fetchWithRetries(const std::string& urlText, const Limits& limits) {
  const HttpOptions& o = limits.options;
  // At least one attempt is made, even when maxAttempts is 0 or negative.
  int attempts = std::max(o.maxAttempts, 1);
  for (int attempt = 1;; ++attempt) {
    Attempt a = exchange(urlText, limits);
    // Attempts 1 to 5 are followed by 0.5, 1, 2, 4 and 8 s; the shift is capped at 4, so later
    // waits stay at 8 s.
    Millis delay = backoffDelay(attempt);
    bool last = attempt >= attempts || limits.deadline - SteadyClock::now() <= delay ||
                waitReadable({o.cancelFd}, Millis{0});
    // A 5xx answer on the last attempt is returned as a response and not as an error, so the
    // caller still gets its status and body.
    if (a && ((*a)->status() < 500 || last)) return a;
    if (!a && (!a.error().retryable || last)) return a;
    if (o.onRetry)
      o.onRetry(attempt + 1, o.maxAttempts,
                a ? "HTTP " + (*a)->statusText() : a.error().error.message);
    a = failure("");  // drop the connection before waiting
    std::this_thread::sleep_for(delay);
  }
}

Result<std::unique_ptr<HttpResponse>> get(const std::string& url, const HttpOptions& options) {
  if (startsWith(toLower(url.substr(0, 7)), "file://")) return openFileUrl(url);
  Limits limits{options};
  // Set once, before the first hop, so redirects, retries, back-offs and body reads all draw on
  // the same time. A totalTimeout of 0 leaves the request without a deadline.
  if (options.totalTimeout.count() > 0) limits.deadline = SteadyClock::now() + options.totalTimeout;
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    // Each hop starts with its full number of attempts.
    Attempt a = fetchWithRetries(current, limits);
    if (!a) return tl::unexpected(a.error().error);
    std::string location = (*a)->location();
    // A redirect status without a Location has nowhere to go and is returned like any other
    // answer.
    if (!isRedirect((*a)->status()) || location.empty())
      return std::unique_ptr<HttpResponse>(std::move(*a));
    // With a maximum of 10, ten redirects are followed and the eleventh fails; with 0 the first
    // one does.
    if (redirects >= options.maxRedirects)
      return fail(getErrorPrefix(current) + "stopped after " +
                  std::to_string(options.maxRedirects) + " redirects");
    // A Location may be relative; it is resolved against the hop that sent it, not the URL first
    // asked for.
    std::string next = resolveUrl(current, location);
    // Only the network schemes: a server must not be able to send the launcher to a
    // local file (file://) or anywhere else.
    std::string scheme = toLower(next.substr(0, schemeLength(next)));
    if (scheme != "http" && scheme != "https")
      return fail(getErrorPrefix(current) + "redirect to " + quote(redactedUrl(next)) + " refused: the " +
                  (scheme.empty() ? std::string("empty") : quote(scheme)) + " scheme is not supported for redirects");
    current = std::move(next);
  }
}

}  // namespace

Result<std::unique_ptr<HttpResponse>> httpGet(const std::string& url, const HttpOptions& options) {
  // Library calls underneath can throw; callers of httpGet() get such failures as error values
  // like the others.
  try {
    return get(url, options);
  } catch (const std::exception& e) {
    return fail(getErrorPrefix(url) + e.what());
  }
}
