// The client against real servers on the loopback interface: a small blocking
// HTTP(S) server and a CONNECT-capable proxy, both running in threads of this test.
#include "common/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// ---------------------------------------------------------------------------
// Environment

class ScopedEnv {
public:
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }
  // No proxy from the machine's environment may divert loopback test traffic.
  void clearProxies() {
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY"})
      unset(n);
  }

private:
  void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// ---------------------------------------------------------------------------
// A blocking loopback server: one connection at a time, each handed to a handler
// after its request head has been read.

struct Peer {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string head;

  std::string target() const {
    size_t a = head.find(' ');
    return head.substr(a + 1, head.find(' ', a + 1) - a - 1);
  }
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                      : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  ssize_t recvSome(char* buf, size_t n) {
    return ssl ? SSL_read(ssl, buf, static_cast<int>(n)) : ::recv(fd, buf, n, 0);
  }
};

class TestServer {
public:
  using Handler = std::function<void(Peer&)>;

  explicit TestServer(Handler handler, SSL_CTX* tls = nullptr,
                      const std::string& address = "127.0.0.1")
      : handler_(std::move(handler)), tls_(tls) {
    bool v6 = address.find(':') != std::string::npos;
    listenFd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        ::listen(listenFd_, 16) != 0) {
      ::close(listenFd_);
      listenFd_ = -1;
      return;
    }
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~TestServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
  }

  bool listening() const { return listenFd_ >= 0; }
  int port() const { return port_; }
  std::string url(const std::string& path, const std::string& scheme = "http",
                  const std::string& host = "127.0.0.1") const {
    return scheme + "://" + host + ":" + std::to_string(port_) + path;
  }
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }
  // Waits as a stalled server would, ending early when the test tears the server down.
  void stall(Ms limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [this] { return stopping_; });
  }

private:
  bool stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }
  void loop() {
    // A client that hangs up early must turn writes into EPIPE, not kill the test binary.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stopping()) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) serve(fd);
    }
  }
  void serve(int fd) {
    timeval tv{5, 0};  // a client that never sends must not hang the server thread
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Peer peer{fd, nullptr, ""};
    if (tls_) {
      peer.ssl = SSL_new(tls_);
      SSL_set_fd(peer.ssl, fd);
      if (SSL_accept(peer.ssl) != 1) {
        SSL_free(peer.ssl);
        ::close(fd);
        return;
      }
    }
    if (readHead(peer)) {
      {
        std::lock_guard lock(mu_);
        heads_.push_back(peer.head);
      }
      handler_(peer);
    }
    if (peer.ssl) {
      SSL_shutdown(peer.ssl);
      SSL_free(peer.ssl);
    }
    ::close(fd);
  }
  static bool readHead(Peer& peer) {
    char c;
    while (peer.head.find("\r\n\r\n") == std::string::npos) {
      if (peer.recvSome(&c, 1) != 1) return false;
      peer.head.push_back(c);
    }
    return true;
  }

  Handler handler_;
  SSL_CTX* tls_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::string> heads_;
};

std::string response(int status, const std::string& reason, const std::string& body,
                     const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "Connection: close\r\n\r\n" + body;
}

int unusedPort() {
  TestServer probe([](Peer&) {});
  return probe.port();  // closed again when the probe goes away
}

HttpOptions quick() {
  HttpOptions o;
  o.connectTimeout = 2000ms;
  o.idleTimeout = 2000ms;
  o.maxAttempts = 1;
  return o;
}

// Reads the whole body through a small buffer, so multi-read paths are exercised.
Result<std::string> readAll(HttpResponse& resp, size_t chunk = 7000) {
  std::string out;
  std::vector<char> buf(chunk);
  for (;;) {
    auto n = resp.read(buf.data(), buf.size());
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

Result<std::string> fetchBody(const std::string& url, const HttpOptions& o = quick()) {
  auto resp = httpGet(url, o);
  if (!resp) return tl::unexpected(resp.error());
  if ((*resp)->status() != 200) return fail("status " + (*resp)->statusText());
  return readAll(**resp);
}

class HttpClientTest : public ::testing::Test {
protected:
  void SetUp() override { env.clearProxies(); }
  ScopedEnv env;
};

// ---------------------------------------------------------------------------
// Redirects

TEST_F(HttpClientTest, FollowsRedirectChainWithRelativeLocation) {
  TestServer server([](Peer& p) {
    std::string t = p.target();
    if (t == "/start")
      p.send(response(302, "Found", "", "Location: /dir/next\r\n"));
    else if (t == "/dir/next")
      p.send(response(301, "Moved Permanently", "", "Location: ../files/final.bin?v=2#frag\r\n"));
    else if (t == "/files/final.bin?v=2")
      p.send(response(200, "OK", "payload"));
    else
      p.send(response(404, "Not Found", ""));
  });
  auto body = fetchBody(server.url("/start"));
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, "payload");
  auto heads = server.heads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(heads[2].substr(0, heads[2].find("\r\n")), "GET /files/final.bin?v=2 HTTP/1.1");
}

TEST_F(HttpClientTest, RedirectLoopStopsAtLimit) {
  TestServer server(
      [](Peer& p) { p.send(response(307, "Temporary Redirect", "", "Location: /again\r\n")); });
  HttpOptions o = quick();
  o.maxRedirects = 3;
  auto resp = httpGet(server.url("/loop"), o);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().message.find("stopped after 3 redirects"), std::string::npos)
      << resp.error().message;
  EXPECT_EQ(server.heads().size(), 4u);
}

TEST(HttpResolveUrl, ResolvesReferences) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "./g/", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "/g", "http://a/g"},
      {"http://a/b/c/d;p?q", "//g/x", "http://g/x"},
      {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
      {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q"},
      {"http://a/b/c/d;p?q", "../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "../../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "g/../h?x=1", "http://a/b/c/h?x=1"},
      {"https://h:8443", "next", "https://h:8443/next"},
      {"https://h/x", "http://other:81/y/./z", "http://other:81/y/z"},
      {"https://[::1]:9/a/b", "c", "https://[::1]:9/a/c"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolveUrl(c.base, c.ref), c.want) << c.base << " + " << c.ref;
}

// ---------------------------------------------------------------------------
// Retries

TEST_F(HttpClientTest, RetriesServerErrorsAndDroppedConnections) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // one per connection; "" closes without answering
    int wantStatus;
    std::vector<std::string> wantLogReasons;
  } cases[] = {
      {"503 then 200",
       {response(503, "Service Unavailable", "busy"), response(200, "OK", "ok")},
       200,
       {"HTTP 503 Service Unavailable"}},
      {"three 5xx return the last",
       {response(502, "Bad Gateway", ""), response(503, "Service Unavailable", ""),
        response(500, "Internal Server Error", "")},
       500,
       {"HTTP 502 Bad Gateway", "HTTP 503 Service Unavailable"}},
      {"closed before answering", {"", response(200, "OK", "ok")}, 200, {"EOF"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<size_t> served{0};
    TestServer server([&](Peer& p) {
      size_t i = served++;
      if (i < c.answers.size()) p.send(c.answers[i]);
    });
    HttpOptions o = quick();
    o.maxAttempts = 3;
    o.logPrefix = "test: ";
    testing::internal::CaptureStdout();
    auto resp = httpGet(server.url("/r"), o);
    std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ((*resp)->status(), c.wantStatus);
    EXPECT_EQ(served.load(), c.answers.size());
    std::string want;
    for (size_t i = 0; i < c.wantLogReasons.size(); ++i) {
      want += "test: retrying (attempt " + std::to_string(i + 2) + " of 3): ";
      if (c.wantLogReasons[i] == "EOF")
        want += "Get \"" + server.url("/r") + "\": EOF";
      else
        want += c.wantLogReasons[i];
      want += "\n";
    }
    EXPECT_EQ(log, want);
  }
}

TEST_F(HttpClientTest, ConnectionRefusedNamesUrlAndIsRetried) {
  std::string port = std::to_string(unusedPort());
  std::string url = "http://127.0.0.1:" + port + "/file.tar.gz";
  HttpOptions o = quick();
  o.maxAttempts = 2;
  o.logPrefix = "p: ";
  testing::internal::CaptureStdout();
  auto resp = httpGet(url, o);
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(resp);
  std::string want =
      "Get \"" + url + "\": dial tcp 127.0.0.1:" + port + ": connect: Connection refused";
  EXPECT_EQ(resp.error().message, want);
  EXPECT_EQ(log, "p: retrying (attempt 2 of 2): " + want + "\n");
}

// ---------------------------------------------------------------------------
// Bodies

TEST_F(HttpClientTest, ReadsEveryBodyFraming) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  std::string bigChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < big.size(); at += 100000) {
    std::string piece = big.substr(at, 100000);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    bigChunked += size + piece + "\r\n";
  }
  bigChunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string raw;
    std::string want;
    int64_t wantLength;
  } cases[] = {
      {"content-length", response(200, "OK", big), big, static_cast<int64_t>(big.size())},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;ext=1\r\n "
       "\r\n6\r\nworld!\r\n0\r\n\r\n",
       "hello world!", -1},
      {"chunked, many reads", bigChunked, big, -1},
      {"until close", "HTTP/1.0 200 OK\r\n\r\nno length given", "no length given", -1},
      {"empty", response(200, "OK", ""), "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](Peer& p) { p.send(c.raw); });
    auto resp = httpGet(server.url("/b"), quick());
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ((*resp)->contentLength(), c.wantLength);
    auto body = readAll(**resp);
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_TRUE(*body == c.want) << "body of " << body->size() << " bytes differs";
  }
}

TEST_F(HttpClientTest, TruncatedBodyIsAnError) {
  struct Case {
    const char* name;
    std::string raw;
    std::string wantError;
  } cases[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(600, 'x'),
       "unexpected EOF: connection closed after 600 of 1000 body bytes"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
       "unexpected EOF: connection closed after 3 body bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](Peer& p) { p.send(c.raw); });
    auto resp = httpGet(server.url("/t"), quick());
    ASSERT_TRUE(resp) << resp.error().message;
    auto body = readAll(**resp);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message, "Get \"" + server.url("/t") + "\": " + c.wantError);
  }
}

// ---------------------------------------------------------------------------
// Time-outs

TEST_F(HttpClientTest, StalledServerHitsIdleTimeout) {
  struct Case {
    const char* name;
    std::string before;  // sent before the stall
    bool headerArrives;
  } cases[] = {
      {"before the header", "", false},
      {"in the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TestServer> server;
    server.emplace([&](Peer& p) {
      p.send(c.before);
      server->stall(10s);
    });
    HttpOptions o = quick();
    o.idleTimeout = 300ms;
    auto started = std::chrono::steady_clock::now();
    auto resp = httpGet(server->url("/s"), o);
    Result<std::string> body = resp ? readAll(**resp) : tl::unexpected(resp.error());
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(resp.has_value(), c.headerArrives);
    ASSERT_FALSE(body);
    std::string want = "Get \"" + server->url("/s") + "\": no data received for 300ms";
    if (!c.headerArrives) want += " while awaiting headers";
    EXPECT_EQ(body.error().message, want);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    server.reset();
  }
}

TEST_F(HttpClientTest, TotalTimeoutCapsATrickle) {
  std::optional<TestServer> server;
  server.emplace([&](Peer& p) {
    p.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    for (int i = 0; i < 40 && p.send("x"); ++i) server->stall(100ms);
  });
  HttpOptions o = quick();
  o.idleTimeout = 1000ms;  // never reached: a byte comes every 100 ms
  o.totalTimeout = 700ms;
  auto started = std::chrono::steady_clock::now();
  auto resp = httpGet(server->url("/slow"), o);
  ASSERT_TRUE(resp) << resp.error().message;
  auto body = readAll(**resp);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().message.find("request exceeded its time limit of 700ms"),
            std::string::npos)
      << body.error().message;
  EXPECT_LT(took, 2s);
  resp->reset();
  server.reset();
}

// ---------------------------------------------------------------------------
// file:// and IPv6

TEST_F(HttpClientTest, FileUrls) {
  auto dir = std::filesystem::temp_directory_path() / ("http-file-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "a b.bin", std::ios::binary) << "local bytes";
  auto resp = httpGet("file://" + (dir / "a%20b.bin").string());
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ((*resp)->status(), 200);
  EXPECT_EQ((*resp)->statusText(), "200 OK");
  EXPECT_EQ((*resp)->contentLength(), 11);
  auto body = readAll(**resp, 4);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "local bytes");

  auto missing = httpGet("file://" + (dir / "missing.bin").string());
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ((*missing)->status(), 404);
  EXPECT_EQ((*missing)->statusText(), "404 Not Found");
  std::filesystem::remove_all(dir);
}

TEST_F(HttpClientTest, Ipv6LiteralHost) {
  TestServer server(
      [](Peer& p) { p.send(response(200, "OK", p.head.substr(p.head.find("Host: ")))); }, nullptr,
      "::1");
  if (!server.listening()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  auto body = fetchBody("http://[::1]:" + std::to_string(server.port()) + "/six");
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(body->substr(0, body->find("\r\n")), "Host: [::1]:" + std::to_string(server.port()));
}

// ---------------------------------------------------------------------------
// TLS, with a CA made for this run

struct Pki {
  std::string dir;
  std::string caFile;
  SSL_CTX* serverCtx = nullptr;
};

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

CertPtr makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  CertPtr cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (!issuer) {
    addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    addExt(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    addExt(cert.get(), signer, NID_subject_alt_name, "DNS:localhost");
    addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExt(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

// A CA written to a PEM file and a server context whose certificate (signed by it)
// is valid for "localhost" only.
Pki makePki() {
  static std::atomic<int> serial{0};
  Pki p;
  p.dir = (std::filesystem::temp_directory_path() /
           ("http-pki-" + std::to_string(::getpid()) + "-" + std::to_string(serial++)))
              .string();
  std::filesystem::create_directories(p.dir);
  KeyPtr caKey(EVP_EC_gen("P-256"), EVP_PKEY_free), leafKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  CertPtr ca = makeCert(caKey.get(), "kelvra test CA", nullptr, nullptr, 1);
  CertPtr leaf = makeCert(leafKey.get(), "localhost", ca.get(), caKey.get(), 2);
  p.caFile = p.dir + "/ca.pem";
  FILE* f = std::fopen(p.caFile.c_str(), "w");
  PEM_write_X509(f, ca.get());
  std::fclose(f);
  p.serverCtx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(p.serverCtx, leaf.get());
  SSL_CTX_use_PrivateKey(p.serverCtx, leafKey.get());
  return p;
}

class HttpsTest : public HttpClientTest {
protected:
  void SetUp() override {
    HttpClientTest::SetUp();
    pki = makePki();
  }
  void TearDown() override {
    SSL_CTX_free(pki.serverCtx);
    std::filesystem::remove_all(pki.dir);
  }
  Pki pki;
};

TEST_F(HttpsTest, VerifiesAgainstConfiguredTrust) {
  TestServer server([](Peer& p) { p.send(response(200, "OK", "secret")); }, pki.serverCtx);
  struct Case {
    const char* name;
    const char* host;
    bool trustTestCa;
    std::string wantError;  // empty: success
  } cases[] = {
      {"trusted via SSL_CERT_FILE", "localhost", true, ""},
      {"system store lacks the CA", "localhost", false,
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"name not in the certificate", "127.0.0.1", true,
       "tls: failed to verify certificate: IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv caseEnv;
    caseEnv.unset("SSL_CERT_DIR");
    if (c.trustTestCa)
      caseEnv.set("SSL_CERT_FILE", pki.caFile);
    else
      caseEnv.unset("SSL_CERT_FILE");
    std::string url = server.url("/s", "https", c.host);
    testing::internal::CaptureStdout();
    HttpOptions o = quick();
    o.maxAttempts = 3;  // verification failures must not be retried
    auto body = fetchBody(url, o);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    if (c.wantError.empty()) {
      ASSERT_TRUE(body) << body.error().message;
      EXPECT_EQ(*body, "secret");
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().message, "Get \"" + url + "\": " + c.wantError);
    }
  }
}

// ---------------------------------------------------------------------------
// Proxies

// Answers absolute-form requests itself and tunnels CONNECT to the named loopback port.
void proxyHandler(Peer& p) {
  if (p.head.rfind("CONNECT ", 0) != 0) {
    p.send(response(200, "OK", "from proxy"));
    return;
  }
  std::string target = p.target();
  int port = std::stoi(target.substr(target.rfind(':') + 1));
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    p.send("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    ::close(up);
    return;
  }
  p.send("HTTP/1.1 200 Connection established\r\n\r\n");
  pollfd fds[2] = {{p.fd, POLLIN, 0}, {up, POLLIN, 0}};
  char buf[16384];
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until && ::poll(fds, 2, 100) >= 0) {
    bool closed = false;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
        closed = true;
    }
    if (closed) break;
  }
  ::close(up);
}

TEST_F(HttpClientTest, PlainRequestThroughProxyUsesAbsoluteTargetAndCredentials) {
  TestServer proxy(proxyHandler);
  TestServer origin([](Peer& p) { p.send(response(200, "OK", "direct")); });
  env.set("http_proxy", "user:p%40ss@127.0.0.1:" + std::to_string(proxy.port()));
  auto body = fetchBody(origin.url("/via?q=1"));
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, "from proxy");
  ASSERT_EQ(proxy.heads().size(), 1u);
  std::string head = proxy.heads()[0];
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET " + origin.url("/via?q=1") + " HTTP/1.1");
  EXPECT_NE(head.find("\r\nProxy-Authorization: Basic dXNlcjpwQHNz\r\n"), std::string::npos)
      << head;
  EXPECT_TRUE(origin.heads().empty());

  env.set("no_proxy", "example.com, 127.0.0.1:" + std::to_string(origin.port()));
  body = fetchBody(origin.url("/direct"));
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, "direct");
  EXPECT_EQ(proxy.heads().size(), 1u);
}

TEST_F(HttpsTest, HttpsThroughProxyTunnels) {
  TestServer origin([](Peer& p) { p.send(response(200, "OK", "tunnelled")); }, pki.serverCtx);
  TestServer proxy(proxyHandler);
  env.set("SSL_CERT_FILE", pki.caFile);
  env.set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  auto body = fetchBody(origin.url("/t", "https", "localhost"));
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, "tunnelled");
  ASSERT_EQ(proxy.heads().size(), 1u);
  std::string authority = "localhost:" + std::to_string(origin.port());
  EXPECT_EQ(proxy.heads()[0].substr(0, proxy.heads()[0].find("\r\n")),
            "CONNECT " + authority + " HTTP/1.1");
}

TEST_F(HttpClientTest, ProxyRefusingConnectIsAnError) {
  TestServer proxy([](Peer& p) {
    p.send("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  });
  env.set("https_proxy", "127.0.0.1:" + std::to_string(proxy.port()));
  auto resp = httpGet("https://localhost:1/x", quick());
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message,
            "Get \"https://localhost:1/x\": proxyconnect tcp: proxy refused CONNECT localhost:1: "
            "407 Proxy "
            "Authentication Required");
}

TEST(HttpProxyBypass, MatchesNoProxyEntries) {
  struct Case {
    const char* host;
    int port;
    const char* noProxy;
    bool want;
  } cases[] = {
      {"example.com", 443, "", false},
      {"example.com", 443, "*", true},
      {"example.com", 443, "example.com", true},
      {"dl.example.com", 443, "example.com", true},
      {"dl.example.com", 443, ".example.com", true},
      {"example.com", 443, ".example.com", true},
      {"badexample.com", 443, "example.com", false},
      {"example.com.evil", 443, "example.com", false},
      {"DL.Example.COM", 443, "example.com", true},
      {"example.com", 443, "foo.org, example.com", true},
      {"example.com", 443, "example.com:8443", false},
      {"example.com", 8443, "example.com:8443", true},
      {"localhost", 80, "", false},
      {"localhost", 80, "localhost", true},
      {"127.0.0.1", 80, "127.0.0.1", true},
      {"127.0.0.1", 80, "0.0.1", false},
      {"10.1.2.3", 80, "10.0.0.0/8", true},
      {"11.1.2.3", 80, "10.0.0.0/8", false},
      {"::1", 80, "::1", true},
      {"::1", 8080, "[::1]:8080", true},
      {"::1", 8081, "[::1]:8080", false},
      {"example.com", 443, " , ,", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(proxyBypassed(c.host, c.port, c.noProxy), c.want)
        << c.host << ":" << c.port << " vs " << c.noProxy;
}

TEST(HttpProxyFor, ReadsEnvironmentInOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> vars;
    const char* url;
    const char* want;
  } cases[] = {
      {"none", {}, "https://h/x", ""},
      {"https lower before upper",
       {{"https_proxy", "lower:1"}, {"HTTPS_PROXY", "upper:1"}},
       "https://h/x",
       "lower:1"},
      {"https upper alone", {{"HTTPS_PROXY", "upper:1"}}, "https://h/x", "upper:1"},
      {"http proxy not used for https", {{"http_proxy", "p:1"}}, "https://h/x", ""},
      {"http", {{"http_proxy", "p:1"}, {"https_proxy", "s:1"}}, "http://h/x", "p:1"},
      {"all_proxy fallback", {{"ALL_PROXY", "a:1"}}, "http://h/x", "a:1"},
      {"specific beats all", {{"all_proxy", "a:1"}, {"HTTPS_PROXY", "s:1"}}, "https://h/x", "s:1"},
      {"localhost not exempt", {{"https_proxy", "s:1"}}, "https://localhost:8443/x", "s:1"},
      {"no_proxy exempts", {{"https_proxy", "s:1"}, {"NO_PROXY", "h"}}, "https://h/x", ""},
      {"no_proxy default port", {{"https_proxy", "s:1"}, {"no_proxy", "h:443"}}, "https://h/x", ""},
      {"file urls never", {{"all_proxy", "a:1"}}, "file:///tmp/x", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.clearProxies();
    for (auto [k, v] : c.vars) env.set(k, v);
    EXPECT_EQ(proxyFor(c.url), c.want) << c.name;
  }
}

}  // namespace
