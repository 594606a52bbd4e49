// The client against real servers on the loopback interface: redirects, retries,
// body framings, time-outs and IPv6 literals.
#include "common/http_client.h"

#include <atomic>
#include <optional>

#include <gtest/gtest.h>

#include "support/http_fetch.h"
#include "support/http_server.h"

namespace {

using namespace std::chrono_literals;

// gtest builds a new fixture for each test, so noProxy is constructed before the test body runs
// and destroyed after it.
class HttpClientTest : public ::testing::Test {
protected:
  NoProxyEnv noProxy;
};

// ---------------------------------------------------------------------------
// Redirects

TEST_F(HttpClientTest, FollowsRedirectChainWithRelativeLocation) {
  // The relative location is resolved against the URL that sent it: "../files/final.bin?v=2#frag"
  // seen from "/dir/next" becomes "/files/final.bin?v=2". The query is kept and the fragment is
  // not sent; any other target would end in the 404 branch.
  LoopbackHttpServer server([](Peer& p) {
    std::string t = p.target();
    if (t == "/start")
      p.send(httpResponse(302, "Found", "", "Location: /dir/next\r\n"));
    else if (t == "/dir/next")
      p.send(httpResponse(301, "Moved Permanently", "", "Location: ../files/final.bin?v=2#frag\r\n"));
    else if (t == "/files/final.bin?v=2")
      p.send(httpResponse(200, "OK", "payload"));
    else
      p.send(httpResponse(404, "Not Found", ""));
  });
  auto body = fetchBody(server.url("/start"));
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, "payload");
  auto heads = server.heads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(heads[2].substr(0, heads[2].find("\r\n")), "GET /files/final.bin?v=2 HTTP/1.1");
}

TEST_F(HttpClientTest, RedirectLoopStopsAtLimit) {
  LoopbackHttpServer server(
      [](Peer& p) { p.send(httpResponse(307, "Temporary Redirect", "", "Location: /again\r\n")); });
  HttpOptions o = quickHttpOptions();
  // Three redirects are followed, which makes four requests with the first one; the fourth answer
  // is a redirect again and ends the chain with an error.
  o.maxRedirects = 3;
  auto resp = httpGet(server.url("/loop"), o);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().message.find("stopped after 3 redirects"), std::string::npos)
      << resp.error().message;
  EXPECT_EQ(server.heads().size(), 4u);
}

// httpGet does open file URLs when the caller passes one, but a server must not be able to steer
// the client to a local file through a redirect.
TEST_F(HttpClientTest, RedirectToAnotherSchemeIsRefusedAsSuch) {
  for (const char* location : {"file:///etc/passwd", "ftp://127.0.0.1/x"}) {
    SCOPED_TRACE(location);
    LoopbackHttpServer server([&](Peer& p) {
      p.send(httpResponse(302, "Found", "", std::string("Location: ") + location + "\r\n"));
    });
    auto resp = httpGet(server.url("/start"), quickHttpOptions());
    ASSERT_FALSE(resp);
    std::string scheme = std::string(location).substr(0, std::string(location).find(':'));
    EXPECT_EQ(resp.error().message, "Get \"" + server.url("/start") + "\": redirect to \"" + location +
                                        "\" refused: the \"" + scheme +
                                        "\" scheme is not supported for redirects");
  }
}

// ---------------------------------------------------------------------------
// Status lines

// Servers may leave out the reason phrase and may send interim answers before the
// final one; curl accepts both, and so must we (without retrying).
TEST_F(HttpClientTest, StatusLinesWithoutReasonAndInterimAnswers) {
  struct Case {
    const char* name;
    std::string raw;
    int wantStatus;
  } cases[] = {
      {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", 200},
      {"100 Continue first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200},
      {"two interim answers, neither with a reason",
       "HTTP/1.1 100\r\n\r\nHTTP/1.1 103\r\nLink: </x>\r\n\r\nHTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", 200},
      {"404 without a reason", "HTTP/1.1 404\r\nContent-Length: 2\r\n\r\nok", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same bytes are sent on every connection, so a needless retry would not change the
    // result; only the count of request heads below reveals it.
    LoopbackHttpServer server([&](Peer& p) { p.send(c.raw); });
    auto resp = httpGet(server.url("/s"), quickHttpOptions());
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ((*resp)->status(), c.wantStatus);
    auto body = readAll(**resp);
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, "ok");
    EXPECT_EQ(server.heads().size(), 1u) << "retried";
  }
}

// Errors name the URL without the password of its userinfo.
TEST_F(HttpClientTest, ErrorsHideTheUrlsPassword) {
  // The refused redirect is just a quick way to get an error whose message contains the request
  // URL.
  LoopbackHttpServer server([](Peer& p) { p.send(httpResponse(302, "Found", "", "Location: file:///x\r\n")); });
  std::string url = server.url("/s");
  // Puts the userinfo right behind the two slashes, in front of the host.
  url.insert(url.find("//") + 2, "alice:s3cret@");
  auto resp = httpGet(url, quickHttpOptions());
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message.find("s3cret"), std::string::npos) << resp.error().message;
  EXPECT_NE(resp.error().message.find("alice:xxxxx@"), std::string::npos) << resp.error().message;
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
       {httpResponse(503, "Service Unavailable", "busy"), httpResponse(200, "OK", "ok")},
       200,
       {"HTTP 503 Service Unavailable"}},
      {"three 5xx return the last",
       {httpResponse(502, "Bad Gateway", ""), httpResponse(503, "Service Unavailable", ""),
        httpResponse(500, "Internal Server Error", "")},
       500,
       {"HTTP 502 Bad Gateway", "HTTP 503 Service Unavailable"}},
      {"closed before answering", {"", httpResponse(200, "OK", "ok")}, 200, {"EOF"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler runs while this thread is blocked in httpGet, hence the atomic counter; it also
    // picks the answer for each connection in turn.
    std::atomic<size_t> served{0};
    LoopbackHttpServer server([&](Peer& p) {
      size_t i = served++;
      if (i < c.answers.size()) p.send(c.answers[i]);
    });
    HttpOptions o = quickHttpOptions();
    // The limit includes the first attempt. When all three answers are 5xx, the last one is handed
    // back as a normal response and not as an error, with two retries logged.
    o.maxAttempts = 3;
    std::vector<std::string> log;
    recordRetries(o, log);
    auto resp = httpGet(server.url("/r"), o);
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ((*resp)->status(), c.wantStatus);
    EXPECT_EQ(served.load(), c.answers.size());
    std::vector<std::string> want;
    for (size_t i = 0; i < c.wantLogReasons.size(); ++i) {
      // The bare "EOF" in the table stands for a message with the full URL, which isn't known
      // until the server has its port.
      std::string reason = c.wantLogReasons[i];
      if (reason == "EOF") reason = "Get \"" + server.url("/r") + "\": EOF";
      // A log line names the attempt about to start, so the first failure, at index 0, reads
      // "attempt 2 of 3".
      want.push_back("attempt " + std::to_string(i + 2) + " of 3: " + reason);
    }
    EXPECT_EQ(log, want);
  }
}

TEST_F(HttpClientTest, ConnectionRefusedNamesUrlAndIsRetried) {
  std::string port = std::to_string(unusedPort());
  std::string url = "http://127.0.0.1:" + port + "/file.tar.gz";
  HttpOptions o = quickHttpOptions();
  o.maxAttempts = 2;
  std::vector<std::string> log;
  recordRetries(o, log);
  auto resp = httpGet(url, o);
  ASSERT_FALSE(resp);
  std::string want =
      "Get \"" + url + "\": dial tcp 127.0.0.1:" + port + ": connect: Connection refused";
  EXPECT_EQ(resp.error().message, want);
  // Two attempts give one log line, since nothing is logged after the last failure; the error
  // returned has the same text as the logged reason.
  EXPECT_EQ(log, std::vector<std::string>{"attempt 2 of 2: " + want});
}

// ---------------------------------------------------------------------------
// Bodies

TEST_F(HttpClientTest, ReadsEveryBodyFraming) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The bytes depend on their position and repeat after 251, a length that doesn't line up with
  // power-of-two buffers, so a lost, doubled or shifted block shows up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  std::string bigChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The 3145745 bytes make 31 chunks of 100000 and a last one of 45745; substr shortens that one
  // by itself.
  for (size_t at = 0; at < big.size(); at += 100000) {
    std::string piece = big.substr(at, 100000);
    char size[32];
    // Chunk sizes are written in hexadecimal, so 100000 goes out as "186a0".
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
      {"content-length", httpResponse(200, "OK", big), big, static_cast<int64_t>(big.size())},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;ext=1\r\n "
       "\r\n6\r\nworld!\r\n0\r\n\r\n",
       "hello world!", -1},
      {"chunked, many reads", bigChunked, big, -1},
      {"until close", "HTTP/1.0 200 OK\r\n\r\nno length given", "no length given", -1},
      {"empty", httpResponse(200, "OK", ""), "", 0},
  };
  // A length of -1 means that the header gave none, which differs from the 0 of an empty body. In
  // the small chunked case the chunk "1;ext=1" holds just the space between the two words, and its
  // extension must be ignored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server([&](Peer& p) { p.send(c.raw); });
    auto resp = httpGet(server.url("/b"), quickHttpOptions());
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ((*resp)->contentLength(), c.wantLength);
    auto body = readAll(**resp);
    ASSERT_TRUE(body) << body.error().message;
    // Compares with EXPECT_TRUE so that a failure prints the size and not megabytes of binary
    // data.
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
    LoopbackHttpServer server([&](Peer& p) { p.send(c.raw); });
    auto resp = httpGet(server.url("/t"), quickHttpOptions());
    // The header is complete, so the request itself succeeds and the cut shows up while the body
    // is read. With a Content-Length the message can say "600 of 1000"; in the chunked case, where
    // "10" announces 16 bytes, it gives just the 3 received.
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
    // The handler calls stall on the very server it is passed to, so the server sits in an
    // optional that the lambda can refer to before it is filled.
    std::optional<LoopbackHttpServer> server;
    server.emplace([&](Peer& p) {
      p.send(c.before);
      server->stall(10s);
    });
    HttpOptions o = quickHttpOptions();
    o.idleTimeout = 300ms;
    auto started = std::chrono::steady_clock::now();
    auto resp = httpGet(server->url("/s"), o);
    // A failure before the header is carried over into body, so both cases can share the checks
    // below.
    Result<std::string> body = resp ? readAll(**resp) : tl::unexpected(resp.error());
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(resp.has_value(), c.headerArrives);
    ASSERT_FALSE(body);
    std::string want = "Get \"" + server->url("/s") + "\": no data received for 300ms";
    if (!c.headerArrives) want += " while awaiting headers";
    EXPECT_EQ(body.error().message, want);
    // The lower bound shows that the client really waited for the idle limit, the upper one that
    // it gave up by itself and did not sit out the 10 s stall.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    server.reset();
  }
}

TEST_F(HttpClientTest, TotalTimeoutCapsATrickle) {
  std::optional<LoopbackHttpServer> server;
  server.emplace([&](Peer& p) {
    p.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    // Would trickle for about 4 s, far beyond the total limit, and stops early once a send fails.
    // At most 40 of the announced 1000 bytes are sent, so the body can't complete first.
    for (int i = 0; i < 40 && p.send("x"); ++i) server->stall(100ms);
  });
  HttpOptions o = quickHttpOptions();
  o.idleTimeout = 1000ms;  // never reached: a byte comes every 100 ms
  // Shorter than the idle limit, and counted across header and body together: the header arrives
  // at once, and the limit strikes during the read.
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
  // Destroys the response held inside the result before the server is taken down.
  resp->reset();
  server.reset();
}

// ---------------------------------------------------------------------------
// IPv6

TEST_F(HttpClientTest, Ipv6LiteralHost) {
  // The answer's body is the request head from "Host: " onwards, which lets the test see what the
  // client sent.
  LoopbackHttpServer server(
      [](Peer& p) { p.send(httpResponse(200, "OK", p.head.substr(p.head.find("Host: ")))); }, nullptr,
      "::1");
  if (!server.listening()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  auto body = fetchBody("http://[::1]:" + std::to_string(server.port()) + "/six");
  ASSERT_TRUE(body) << body.error().message;
  // The brackets must be kept in the Host header, since without them the port could not be told
  // from the address.
  EXPECT_EQ(body->substr(0, body->find("\r\n")), "Host: [::1]:" + std::to_string(server.port()));
}

}  // namespace
