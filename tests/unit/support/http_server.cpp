/*
 * Answers test requests on a background thread, which the constructor starts once the socket is
 * bound and the destructor joins. Control runs from loop() through serve() and readHead() to the
 * handler, so a slow handler keeps later clients waiting in the backlog. The test thread and the
 * server thread share stopping_ and heads_, both guarded by mu_, and cv_ cuts a stall() short at
 * teardown.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

namespace {

// Binds a listening socket to a free port of `address`; -1 on failure.
int listenOn(const std::string& address, int& port) {
  bool v6 = address.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed storage leaves the port at 0, which asks the kernel to pick a free one; getsockname()
  // below reads back the choice.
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
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                  : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// Takes one byte per read so that nothing past the blank line is consumed and the handler can
// still get it through recvSome(). False means the client closed, failed or timed out first.
bool readHead(Peer& peer) {
  char c;
  while (peer.head.find("\r\n\r\n") == std::string::npos) {
    if (peer.recvSome(&c, 1) != 1) return false;
    peer.head.push_back(c);
  }
  return true;
}

}  // namespace

std::string Peer::target() const {
  // For "GET /a?b HTTP/1.1" the spaces are at 3 and 8, so this takes 8 - 3 - 1 = 4 characters from
  // index 4: "/a?b".
  size_t a = head.find(' ');
  return head.substr(a + 1, head.find(' ', a + 1) - a - 1);
}

bool Peer::send(std::string_view data) {
  while (!data.empty()) {
    long n = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                 : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

long Peer::recvSome(char* buf, size_t n) {
  return ssl ? SSL_read(ssl, buf, static_cast<int>(n)) : ::recv(fd, buf, n, 0);
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler, SSL_CTX* tls, const std::string& address)
    : handler_(std::move(handler)), tls_(tls) {
  listenFd_ = listenOn(address, port_);
  if (listenFd_ >= 0) thread_ = std::thread([this] { loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  {
    // Setting the flag under mu_ keeps a stall() from missing the wake-up between its check and
    // its sleep.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The join precedes the close because loop() may still poll and accept on listenFd_.
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::string LoopbackHttpServer::url(const std::string& path, const std::string& scheme,
                                    const std::string& host) const {
  return scheme + "://" + host + ":" + std::to_string(port_) + path;
}

std::vector<std::string> LoopbackHttpServer::heads() {
  std::lock_guard lock(mu_);
  return heads_;
}

void LoopbackHttpServer::stall(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [this] { return stopping_; });
}

bool LoopbackHttpServer::stopping() {
  std::lock_guard lock(mu_);
  return stopping_;
}

void LoopbackHttpServer::loop() {
  // A client that hangs up early must turn writes into EPIPE, not kill the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // MSG_NOSIGNAL covers the plain sends; SSL_write takes no such flag and relies on this thread's
  // mask.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  while (!stopping()) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms limit bounds how long an idle loop takes to notice stopping_.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) serve(fd);
  }
}

void LoopbackHttpServer::serve(int fd) {
  timeval tv{5, 0};  // a client that never sends must not hang the server thread
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Peer peer{fd, nullptr, ""};
  if (tls_) {
    peer.ssl = SSL_new(tls_);
    SSL_set_fd(peer.ssl, fd);
  }
  if ((!peer.ssl || SSL_accept(peer.ssl) == 1) && readHead(peer)) {
    {
      // Recorded before the handler runs, so a test that has its answer also finds the head in
      // heads(). The lock ends with this block because a handler may call stall(), which locks mu_
      // itself.
      std::lock_guard lock(mu_);
      heads_.push_back(peer.head);
    }
    handler_(peer);
    if (peer.ssl) SSL_shutdown(peer.ssl);
  }
  SSL_free(peer.ssl);
  ::close(fd);
}

std::string httpResponse(int status, const std::string& reason, const std::string& body,
                         const std::string& extraHeaders) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders +
         "Connection: close\r\n\r\n" + body;
}

LoopbackHttpServer::Handler answerByTarget(std::map<std::string, std::string> answers) {
  return [answers = std::move(answers)](Peer& p) {
    // The whole target must match, query included: "/a?x=1" does not find an entry for "/a".
    auto it = answers.find(p.target());
    p.send(it != answers.end() ? it->second : httpResponse(404, "Not Found", ""));
  };
}

int unusedPort() {
  LoopbackHttpServer probe([](Peer&) {});
  return probe.port();  // closed again when the probe goes away
}
