#include "common/signal_context.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "support/test_support.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

struct sigaction currentAction(int signalNumber) {
  struct sigaction action {};
  sigaction(signalNumber, nullptr, &action);
  return action;
}

// A /bin/sh child started outside runPython, so the context is tested on its own.
class ShellChild {
public:
  explicit ShellChild(const std::string& script) {
    std::string c = "-c";
    std::string sh = "/bin/sh";
    std::string body = script;
    char* argv[] = {sh.data(), c.data(), body.data(), nullptr};
    if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, argv, environ) != 0) pid_ = 0;
  }
  ~ShellChild() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

  // The raw wait status once the child ends, nothing if it outlives `timeout`.
  std::optional<int> waitFor(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return status;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

private:
  pid_t pid_ = 0;
  bool reaped_ = false;
};

// A shell that ignores SIGTERM, and says so through a file once the trap is in place.
class TermIgnoringShell : public ShellChild {
public:
  TermIgnoringShell()
      : ShellChild("trap '' TERM; : > " + readyPath() + "; while :; do sleep 0.05; done") {}
  ~TermIgnoringShell() { std::filesystem::remove(readyPath()); }
  bool waitReady() {
    for (int i = 0; i < 1000; ++i) {
      if (std::filesystem::exists(readyPath())) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

private:
  static std::string readyPath() {
    return (std::filesystem::temp_directory_path() /
            ("kelvra-signal-ready-" + std::to_string(getpid())))
        .string();
  }
};

void someoneElsesHandler(int) {}

// The context takes SIGINT and SIGTERM over while it lives and gives them back as it
// found them; one the launcher was handed ignored (a script's `cmd &`) it leaves alone.
TEST(SignalContext, TakesTheStopSignalsOverAndGivesThemBackAsFound) {
  struct Before {
    const char* name;
    void (*handler)(int);
    bool takenOver;
  };
  const Before cases[] = {
      {"default", SIG_DFL, true},
      {"ignored", SIG_IGN, false},
      {"another handler", someoneElsesHandler, true},
  };
  for (int signalNumber : {SIGINT, SIGTERM}) {
    for (const Before& before : cases) {
      SCOPED_TRACE(std::string(strsignal(signalNumber)) + ", " + before.name);
      struct sigaction found {};
      found.sa_handler = before.handler;
      sigemptyset(&found.sa_mask);
      ASSERT_EQ(sigaction(signalNumber, &found, nullptr), 0);
      {
        SignalContext ctx;
        struct sigaction action = currentAction(signalNumber);
        if (before.takenOver) {
          EXPECT_TRUE(action.sa_flags & SA_SIGINFO);
          // With SA_RESTART a launcher blocked in waitpid would never notice the signal.
          EXPECT_EQ(action.sa_flags & SA_RESTART, 0);
        } else {
          EXPECT_EQ(action.sa_handler, SIG_IGN);
          ASSERT_EQ(raise(signalNumber), 0);
          EXPECT_FALSE(ctx.cancelled());
        }
      }
      EXPECT_EQ(currentAction(signalNumber).sa_handler, before.handler);
    }
    signal(signalNumber, SIG_DFL);
  }
}

TEST(SignalContext, RealSignalCancelsInsteadOfEndingTheProcess) {
  for (int signalNumber : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signalNumber));
    SignalContext ctx;
    EXPECT_FALSE(ctx.cancelled());
    ASSERT_EQ(raise(signalNumber), 0);
    EXPECT_TRUE(ctx.cancelled());
  }
}

// How often a thread of this process gave up the processor of its own accord.
long voluntarySwitches(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  return -1;
}

TEST(SignalContext, WaitersSleepUntilASignalWakesThem) {
  SignalContext ctx;
  std::promise<pid_t> tid;
  auto woken = std::async(std::launch::async, [&] {
    tid.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
    return ctx.waitCancelled(std::chrono::hours(1));
  });
  pid_t waiter = tid.get_future().get();
  std::this_thread::sleep_for(100ms);  // let it block
  long before = voluntarySwitches(waiter);
  std::this_thread::sleep_for(500ms);
  long after = voluntarySwitches(waiter);
  ASSERT_GE(before, 0);
  EXPECT_LE(after - before, 2) << "a waiter that polls wakes every few milliseconds";

  ASSERT_EQ(raise(SIGTERM), 0);
  ASSERT_EQ(woken.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(woken.get());
  pollfd readable{ctx.cancelFd(), POLLIN, 0};
  EXPECT_EQ(poll(&readable, 1, 0), 1) << "the descriptor stays readable for later waiters";
  EXPECT_TRUE(ctx.waitCancelled(std::chrono::hours(1)));
}

TEST(SignalContext, CancelWithoutChildOnlyMarksTheContext) {
  SignalContext ctx;
  ctx.cancel();
  EXPECT_TRUE(ctx.cancelled());
  EXPECT_EQ(ctx.boundChild(), 0);
  // The descriptor is made on first use, here after the cancellation it must show.
  pollfd readable{ctx.cancelFd(), POLLIN, 0};
  EXPECT_EQ(poll(&readable, 1, 0), 1);
  ctx.cancel();  // a second request with nothing bound must not fail either
  EXPECT_TRUE(ctx.cancelled());
}

TEST(SignalContext, ChildBoundAfterCancellationIsAskedToStop) {
  // The window between "not cancelled yet, start the child" and bindChild().
  ShellChild child("exec sleep 30");
  ASSERT_GT(child.pid(), 0);
  SignalContext ctx;
  ctx.cancel();
  ctx.bindChild(child.pid());
  auto status = child.waitFor(3s);
  ctx.unbindChild();
  ASSERT_TRUE(status.has_value()) << "the child was not stopped";
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGTERM);
}

// A supervisor's or a user's kill() reaches the launcher alone; the child must hear
// the same signal from it, at once rather than as a SIGKILL when the grace runs out.
TEST(SignalContext, SignalSentByAProcessIsPassedOnAsItself) {
  GracePeriodOverride grace(10s);
  for (int signalNumber : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signalNumber));
    ShellChild child("exec sleep 30");
    ASSERT_GT(child.pid(), 0);
    SignalContext ctx;
    ctx.bindChild(child.pid());
    ASSERT_EQ(kill(getpid(), signalNumber), 0);
    auto status = child.waitFor(3s);
    ctx.unbindChild();
    ASSERT_TRUE(status.has_value()) << "the child was not told";
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), signalNumber);
  }
}

TEST(SignalContext, GraceTimerEndsWithTheBinding) {
  // A grace timer still running after unbind would SIGKILL a child that is no longer
  // ours, or, once the context is released, end the launcher with SIGALRM.
  GracePeriodOverride grace(100ms);
  for (bool releaseAtOnce : {false, true}) {
    SCOPED_TRACE(releaseAtOnce ? "context released after unbind" : "context kept");
    TermIgnoringShell child;
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(child.waitReady());
    std::optional<SignalContext> ctx;
    ctx.emplace();
    ctx->bindChild(child.pid());
    ctx->cancel();
    ctx->unbindChild();
    if (releaseAtOnce) ctx.reset();
    EXPECT_FALSE(child.waitFor(400ms).has_value()) << "killed after unbind";
    EXPECT_EQ(kill(child.pid(), 0), 0);
  }
}

TEST(SignalContext, GraceExpiryAndSecondRequestKill) {
  struct Case {
    const char* name;
    std::chrono::milliseconds grace;
    bool secondRequest;
  };
  const Case cases[] = {
      {"grace period runs out", 200ms, false},
      {"second request during the grace period", 10s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GracePeriodOverride grace(c.grace);
    TermIgnoringShell child;
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(child.waitReady());
    SignalContext ctx;
    ctx.bindChild(child.pid());
    auto start = std::chrono::steady_clock::now();
    ctx.cancel();
    // SIGTERM alone must not have ended it: the shell ignores it.
    EXPECT_FALSE(child.waitFor(50ms).has_value());
    if (c.secondRequest) ctx.cancel();
    auto status = child.waitFor(3s);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ctx.unbindChild();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);
    if (!c.secondRequest) {
      EXPECT_GE(elapsed, c.grace);
    }
  }
}

}  // namespace
