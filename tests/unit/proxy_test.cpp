// Proxy settings from the environment, and requests through a real proxy on the
// loopback interface: absolute-form requests and CONNECT tunnels.
#include "common/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <list>

#include <gtest/gtest.h>

#include "common/http_client.h"
#include "support/http_fetch.h"
#include "support/http_server.h"
#include "support/test_pki.h"

namespace {

using namespace std::chrono_literals;

// A name entry covers the host itself and its subdomains, with or without a leading dot, but only
// at a dot: badexample.com does not match example.com. Case is ignored. An entry with a port
// applies to that port alone, and an IPv6 address then needs brackets. Addresses match whole or by
// CIDR range, so 0.0.1 does not cover 127.0.0.1.
TEST(ProxyBypassed, MatchesNoProxyEntries) {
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

TEST(ProxyFor, ReadsEnvironmentInOrder) {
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
    // Declared before vars, so it is destroyed after them: the case's variables are undone first,
    // then this.
    NoProxyEnv noProxy;
    // A list builds each element in place and does not move it afterwards, so a ScopedEnv stays
    // put until the round ends.
    std::list<ScopedEnv> vars;
    for (auto [name, value] : c.vars) vars.emplace_back(name, value);
    EXPECT_EQ(proxyFor(c.url), c.want) << c.name;
  }
}

// Without a port, 1080 is used. Credentials are percent-decoded before the Base64 step, so
// user:p%40ss is encoded as "user:p@ss". A user without a password keeps the colon and is encoded
// as "user:".
TEST(ParseProxy, ReadsHostPortAndCredentials) {
  struct Case {
    const char* text;
    const char* wantHost;
    uint16_t wantPort;
    const char* wantAuthorization;
  } cases[] = {
      {"proxy.lan", "proxy.lan", 1080, ""},
      {"http://proxy.lan:3128/", "proxy.lan", 3128, ""},
      {"HTTP://[::1]:8080", "::1", 8080, ""},
      {"user:p%40ss@127.0.0.1:3128", "127.0.0.1", 3128, "Basic dXNlcjpwQHNz"},
      {"http://user@h:1", "h", 1, "Basic dXNlcjo="},
  };
  for (const auto& c : cases) {
    auto p = parseProxy(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error().message;
    EXPECT_EQ(p->host, c.wantHost) << c.text;
    EXPECT_EQ(p->port, c.wantPort) << c.text;
    EXPECT_EQ(p->authorization, c.wantAuthorization) << c.text;
  }
  auto socks = parseProxy("socks5://h:1080");
  ASSERT_FALSE(socks);
  EXPECT_EQ(socks.error().message, "proxy scheme \"socks5\" is not supported (use http://)");
  // 99999 is above 65535, the highest port number.
  auto bad = parseProxy("http://h:99999");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "invalid proxy URL: parse \"http://h:99999\": invalid port \":99999\" after host");
  // A malformed proxy URL is echoed without its password.
  auto secret = parseProxy("http://alice:s3cret@h:99999");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message,
            "invalid proxy URL: parse \"http://alice:xxxxx@h:99999\": invalid port \":99999\" after host");
}

// ---------------------------------------------------------------------------
// Through a proxy on the loopback interface

// Answers absolute-form requests itself and tunnels CONNECT to the named loopback port.
void proxyHandler(Peer& p) {
  // The fixed body "from proxy" lets a test tell who answered, since the origin servers send other
  // texts.
  if (p.head.rfind("CONNECT ", 0) != 0) {
    p.send(httpResponse(200, "OK", "from proxy"));
    return;
  }
  std::string target = p.target();
  // Takes the digits after the last colon, so "localhost:4321" gives 4321. The host name is not
  // used, because the connection below goes to the loopback address.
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
  // Sent only once the connection to the origin stands. From here on the bytes are passed through
  // unread, whatever protocol they carry.
  p.send("HTTP/1.1 200 Connection established\r\n\r\n");
  // The two sockets sit side by side so that 1 - i is the other end of i.
  pollfd fds[2] = {{p.fd, POLLIN, 0}, {up, POLLIN, 0}};
  char buf[16384];
  // Caps the whole tunnel at 5 s. The 100 ms poll timeout makes sure the loop gets to look at the
  // clock even when both sides are silent.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until && ::poll(fds, 2, 100) >= 0) {
    bool closed = false;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts as readable so that recv runs and reports the end of the stream.
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // End of stream, an error and a short send all close the tunnel. MSG_NOSIGNAL turns a write
      // to a closed peer into an error, where SIGPIPE would end the test process.
      if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
        closed = true;
    }
    if (closed) break;
  }
  ::close(up);
}

TEST(ThroughProxy, PlainRequestUsesAbsoluteTargetAndCredentials) {
  NoProxyEnv noProxy;
  LoopbackHttpServer proxy(proxyHandler);
  LoopbackHttpServer origin([](Peer& p) { p.send(httpResponse(200, "OK", "direct")); });
  ScopedEnv httpProxy("http_proxy", "user:p%40ss@127.0.0.1:" + std::to_string(proxy.port()));
  auto body = fetchBody(origin.url("/via?q=1"));
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, "from proxy");
  ASSERT_EQ(proxy.heads().size(), 1u);
  std::string head = proxy.heads()[0];
  // A proxy needs the full URL in the request line to know where the request is meant to go; a
  // direct request would carry only "/via?q=1".
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET " + origin.url("/via?q=1") + " HTTP/1.1");
  EXPECT_NE(head.find("\r\nProxy-Authorization: Basic dXNlcjpwQHNz\r\n"), std::string::npos)
      << head;
  EXPECT_TRUE(origin.heads().empty());

  // http_proxy stays set, so only this exemption can send the next request direct. The entry names
  // the origin's port and follows a comma and a space, which covers that parsing too.
  ScopedEnv exempt("no_proxy", "example.com, 127.0.0.1:" + std::to_string(origin.port()));
  body = fetchBody(origin.url("/direct"));
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, "direct");
  // Still the one request from before, so the second did not pass through the proxy.
  EXPECT_EQ(proxy.heads().size(), 1u);
}

TEST(ThroughProxy, HttpsTunnels) {
  NoProxyEnv noProxy;
  TestPki pki;
  LoopbackHttpServer origin([](Peer& p) { p.send(httpResponse(200, "OK", "tunnelled")); },
                            pki.serverContext());
  LoopbackHttpServer proxy(proxyHandler);
  // TLS runs between the client and the origin, with the proxy only moving bytes, so the client
  // has to accept the origin's certificate through the test CA.
  ScopedEnv trust("SSL_CERT_FILE", pki.caFile());
  ScopedEnv httpsProxy("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  auto body = fetchBody(origin.url("/t", "https", "localhost"));
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, "tunnelled");
  ASSERT_EQ(proxy.heads().size(), 1u);
  std::string authority = "localhost:" + std::to_string(origin.port());
  // The CONNECT line carries only host and port; the path /t stays inside the encrypted stream.
  EXPECT_EQ(proxy.heads()[0].substr(0, proxy.heads()[0].find("\r\n")),
            "CONNECT " + authority + " HTTP/1.1");
}

TEST(ThroughProxy, RefusedConnectIsAnError) {
  NoProxyEnv noProxy;
  LoopbackHttpServer proxy([](Peer& p) {
    p.send("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  });
  ScopedEnv httpsProxy("https_proxy", "127.0.0.1:" + std::to_string(proxy.port()));
  // Port 1 is only a name in the request: this proxy answers 407 without connecting anywhere.
  auto resp = httpGet("https://localhost:1/x", quickHttpOptions());
  ASSERT_FALSE(resp);
  // The error quotes the proxy's status code and reason, so a user can tell a refusal by the proxy
  // from a failure of the site.
  EXPECT_EQ(resp.error().message,
            "Get \"https://localhost:1/x\": proxyconnect tcp: proxy refused CONNECT localhost:1: "
            "407 Proxy Authentication Required");
}

}  // namespace
