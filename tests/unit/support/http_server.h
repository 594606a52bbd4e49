#pragma once
// One loopback HTTP(S) server for the unit tests and the benchmarks. A thread
// accepts one connection at a time, reads the request head (and does the TLS
// handshake first when given a context), hands the connection to a handler and
// closes it when the handler returns. Handlers write raw bytes, so a test can send
// any framing, a truncated body or nothing at all.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/types.h>

#include "support/test_support.h"

// The accepted connection, with the request head as received (up to the blank line).
struct Peer {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string head;

  // The request target: "/path?query", "http://host/x" or "host:port" for CONNECT.
  std::string target() const;
  // Writes everything; false once the client has gone.
  bool send(std::string_view data);
  // One read, as recv(2) or SSL_read return it.
  long recvSome(char* buf, size_t n);
};

class LoopbackHttpServer {
public:
  using Handler = std::function<void(Peer&)>;

  // Listens on a free port of `address` (127.0.0.1 or ::1). With `tls`, every
  // connection is TLS with that server context; the caller keeps it alive.
  explicit LoopbackHttpServer(Handler handler, SSL_CTX* tls = nullptr,
                              const std::string& address = "127.0.0.1");
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // False when the address could not be bound (no IPv6 loopback, say).
  bool listening() const { return listenFd_ >= 0; }
  int port() const { return port_; }
  std::string url(const std::string& path, const std::string& scheme = "http",
                  const std::string& host = "127.0.0.1") const;
  // Request heads in arrival order.
  std::vector<std::string> heads();
  size_t requests() { return heads().size(); }
  // Waits as a stalled server would, ending early when the server is torn down.
  void stall(std::chrono::milliseconds limit);

private:
  bool stopping();
  void loop();
  void serve(int fd);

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

// "HTTP/1.1 <status> <reason>" with Content-Length, the extra header lines (each
// ending in CRLF), "Connection: close" and the body.
std::string httpResponse(int status, const std::string& reason, const std::string& body,
                         const std::string& extraHeaders = "");

// A handler that sends the raw answer stored for the request target, or a 404.
LoopbackHttpServer::Handler answerByTarget(std::map<std::string, std::string> answers);

// A loopback port that nothing listened on a moment ago.
int unusedPort();

// No proxy variable from the caller's environment diverts loopback test traffic.
struct NoProxyEnv {
  ScopedEnv v1{"http_proxy", std::nullopt}, v2{"HTTP_PROXY", std::nullopt},
      v3{"https_proxy", std::nullopt}, v4{"HTTPS_PROXY", std::nullopt},
      v5{"all_proxy", std::nullopt}, v6{"ALL_PROXY", std::nullopt},
      v7{"no_proxy", std::nullopt}, v8{"NO_PROXY", std::nullopt};
};
