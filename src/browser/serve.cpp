/*
 * Covers what surrounds a run of the browser as a CDP server, while starting the process is left
 * to the caller. Parsed flags supply the host and port, browserServeArgs turns them into a command
 * line, and waitForCDP polls the endpoint once the browser has been started. browserServeArgs
 * passes a port of 0 on as it is, so a caller wanting a known port replaces it with one from
 * freePort first.
 */
#include "browser/serve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <climits>
#include <thread>

#include "browser/paths.h"
#include "common/fs.h"
#include "common/hostport.h"
#include "common/http_client.h"
#include "common/process.h"
#include "common/signal_context.h"
#include "common/text.h"

namespace {

constexpr const char* kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/136.0.0.0 Safari/537.36";
constexpr auto kProbeTimeout = std::chrono::milliseconds(500);
constexpr auto kProbeInterval = std::chrono::milliseconds(100);

// The port as Go's strconv.Atoi reads it; its range is not examined.
bool parsePort(std::string_view text, int& port) {
  auto value = parseDecimal(text);
  // Keeps the cast exact and nothing more: 70000 passes, 3000000000 does not. On failure `port`
  // keeps its old value.
  if (!value || *value < INT_MIN || *value > INT_MAX) return false;
  port = static_cast<int>(*value);
  return true;
}

std::string probeUrl(const std::string& host, int port) {
  return "http://" + joinHostPort(host, port) + "/json/version";
}

}  // namespace

std::vector<std::string> browserServeArgs(const std::string& host, int port) {
  return {"serve",
          "--host",
          host,
          "--port",
          std::to_string(port),
          "--block-private-networks",
          "--load-resources",
          "iframe",
          "--http-cache-dir",
          browserHTTPCacheDir(),
          "--user-agent",
          kUserAgent};
}

Result<browserServeOptions> parseBrowserServeArgs(const std::vector<std::string>& args) {
  browserServeOptions opts;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--host" || arg == "--port") {
      if (i + 1 == args.size()) return fail(arg + " requires a value");
      // Whatever follows is taken as the value, even if it looks like a flag: "--host --port" sets
      // the host to "--port". A repeated flag overrides the earlier one.
      const std::string& value = args[++i];
      if (arg == "--host") opts.Host = value;
      else if (!parsePort(value, opts.Port)) return fail("invalid port " + quote(value));
    } else if (startsWith(arg, "--host=")) {
      opts.Host = arg.substr(7);
    } else if (startsWith(arg, "--port=")) {
      if (!parsePort(std::string_view(arg).substr(7), opts.Port))
        return fail("invalid port " + quote(arg));
    } else {
      opts.Args.push_back(arg);
    }
  }
  return opts;
}

Result<> waitForCDP(const std::string& host, int port, std::chrono::milliseconds timeout,
                    const SignalContext* ctx, pid_t browser) {
  std::string url = probeUrl(host, port);
  HttpOptions options;
  options.connectTimeout = kProbeTimeout;
  options.idleTimeout = kProbeTimeout;
  options.totalTimeout = kProbeTimeout;
  // The loop below does the retrying. A proxy is bypassed because any HTTP answer counts as ready,
  // and its own reply could pass for the browser's.
  options.maxAttempts = 1;
  options.useProxy = false;
  // Checked only between rounds, so the wait can overrun by about one probe and one pause, 500 +
  // 100 ms. A timeout of 0 fails without probing.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ctx && ctx->cancelled()) return fail("interrupted");
    if (auto resp = httpGet(url, options); resp) return {};
    if (auto ended = browser > 0 ? childEnded(browser) : std::nullopt)
      return fail("browser exited before its CDP endpoint was ready (" + *ended + ")",
                  std::make_error_code(std::errc::no_such_process));
    std::this_thread::sleep_for(kProbeInterval);
  }
  return fail("CDP endpoint " + url + " did not become ready within " + formatDuration(timeout));
}

Result<int> freePort() {
  FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail("listen tcp 127.0.0.1:0: " + lastError().message(), lastError());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed sin_port asks the kernel to choose a port; getsockname then overwrites `addr` with
  // the choice, in network byte order.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd.get(), 1) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail("listen tcp 127.0.0.1:0: " + lastError().message(), lastError());
  return static_cast<int>(ntohs(addr.sin_port));
}
