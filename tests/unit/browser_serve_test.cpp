// The serve flags, the fixed argument list and the CDP readiness probe against the
// fixture browser.
#include "browser/serve.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "common/process.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Covers how the browser is launched and when it counts as ready: the parser that splits host and
// port from the remaining arguments, the fixed command line, and the wait for the CDP endpoint.
// The first two are plain calls compared with expected values. The readiness tests mostly probe a
// real child process, started by FixtureBrowser on a port picked at run time, whose mode is handed
// over in an environment variable.
TEST(BrowserServeFlags, ParsedLeftToRight) {
  struct Case {
    Args args;
    std::string host;
    int port;
    Args rest;
  };
  // An empty host given explicitly stays empty instead of becoming the default. "--hostile" begins
  // like "--host" but has no "=" after it, so it goes to the rest, where unknown arguments keep
  // their order.
  const Case cases[] = {
      {{}, "127.0.0.1", 9222, {}},
      {{"--host", "0.0.0.0", "--port", "9333"}, "0.0.0.0", 9333, {}},
      {{"--host=::1", "--port=+7"}, "::1", 7, {}},
      {{"--host", ""}, "", 9222, {}},
      {{"--port", "1", "--port=-5"}, "127.0.0.1", -5, {}},  // the last wins; no range check
      {{"--foo", "bar", "-x", "--port", "0", "--hostile"}, "127.0.0.1", 0, {"--foo", "bar", "-x", "--hostile"}},
  };
  for (const auto& c : cases) {
    auto got = parseBrowserServeArgs(c.args);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->Host, c.host);
    EXPECT_EQ(got->Port, c.port);
    EXPECT_EQ(got->Args, c.rest);
  }
  // The quoted text depends on the form: a separate value is quoted alone, "abc", a joined one
  // with its flag, "--port=abc". One leading plus is accepted above, but "+-1" is not a number.
  const std::pair<Args, std::string> bad[] = {
      {{"--port"}, "--port requires a value"},
      {{"--host", "h", "--host"}, "--host requires a value"},
      {{"--port", "abc"}, R"(invalid port "abc")"},
      {{"--port=abc"}, R"(invalid port "--port=abc")"},
      {{"--port", "9222x"}, R"(invalid port "9222x")"},
      {{"--port="}, R"(invalid port "--port=")"},
      {{"--port", "+-1"}, R"(invalid port "+-1")"},
  };
  for (const auto& [args, error] : bad) {
    auto got = parseBrowserServeArgs(args);
    ASSERT_FALSE(got.has_value()) << args[0];
    EXPECT_EQ(got.error().message, error);
  }
}

TEST(BrowserServeFlags, TheFixedArgumentList) {
  TempDir dir;
  NoPortableSwitch notPortable;
  ScopedEnv config("KELVRA_CONFIG_DIR", dir.path());
  // The whole vector is compared, so order counts too. The cache path lies under the temporary
  // config directory set above.
  EXPECT_EQ(browserServeArgs("::1", 4000),
            (Args{"serve", "--host", "::1", "--port", "4000", "--block-private-networks", "--load-resources",
                  "iframe", "--http-cache-dir", dir / "cache/http_cache", "--user-agent",
                  "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                  "Chrome/136.0.0.0 Safari/537.36"}));
}

// The fixture browser serving on a free port in the given mode, killed afterwards.
class FixtureBrowser {
public:
  // The member initialiser sets the variable before the body starts the child, which has to find
  // it in its environment.
  explicit FixtureBrowser(const char* mode) : mode_("FIXTURE_BROWSER_MODE", mode) {
    port_ = *freePort();
    pid_ = *startProcess(KELVRA_FIXTURE_BROWSER,
                         {"serve", "--host", "127.0.0.1", "--port", std::to_string(port_)},
                         ChildStreams::Detached);
  }
  // SIGKILL cannot be caught or ignored, so the wait that follows ends whatever the mode; waitpid
  // reaps the child and leaves no zombie.
  ~FixtureBrowser() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

private:
  ScopedEnv mode_;
  int port_ = 0;
  pid_t pid_ = 0;
};

TEST(BrowserReadiness, AnyAnswerIsReadyAndNoProxyIsAsked) {
  // A proxy that nobody runs: the probe would fail if it went there.
  ScopedEnv proxy("http_proxy", "http://127.0.0.1:" + std::to_string(*freePort()));
  ScopedEnv allProxy("ALL_PROXY", "http://127.0.0.1:" + std::to_string(*freePort()));
  for (const char* mode : {"", "404"}) {
    SCOPED_TRACE(mode);
    // Built inside the loop, so one browser is killed and reaped before the next starts.
    FixtureBrowser browser(mode);
    EXPECT_TRUE(waitForCDP("127.0.0.1", browser.port(), 5s).has_value());
  }
}

TEST(BrowserReadiness, SilenceAndRefusalTimeOut) {
  FixtureBrowser mute("mute");
  // A free port with no listener stands for refusal, the mute fixture for silence.
  int nobody = *freePort();
  for (int port : {mute.port(), nobody}) {
    auto start = std::chrono::steady_clock::now();
    // The message gives whole seconds, so 1200 ms reads as "1s".
    auto got = waitForCDP("127.0.0.1", port, 1200ms);
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message,
              "CDP endpoint http://127.0.0.1:" + std::to_string(port) +
                  "/json/version did not become ready within 1s");
    // A refused connection fails at once, so this lower bound shows that the probe keeps trying
    // until the limit instead of returning the first failure.
    EXPECT_GE(waited, 1200ms);
    EXPECT_LT(waited, 5s);  // each try is cut at 500 ms
  }
}

TEST(BrowserReadiness, ACancelledContextEndsTheWait) {
  SignalContext ctx;
  // Cancelled before the call, so the outcome does not hang on timing; a probe that ignored the
  // context would report the timeout instead.
  ctx.cancel();
  auto got = waitForCDP("127.0.0.1", *freePort(), 10s, &ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "interrupted");
}

}  // namespace
