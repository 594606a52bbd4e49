/*
 * Runs real child processes, mostly short /bin/sh scripts, and checks the status, error text,
 * signals, environment and descriptors that result. Children often report through a file in a
 * temporary directory, which the test reads back. Cancelled runs go through runAndStop: the
 * calling thread runs the script while a second thread waits for its ready file and then stops it.
 * Tests that use startProcess hold a bare pid and finish with waitProcess, which collects the
 * child. Signal dispositions, environment variables and the working directory belong to the whole
 * process, so tests that change them put them back and must not run concurrently in one process.
 */
#include "common/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// A newline at the end of the text adds no empty element, while blank lines inside it are kept:
// "a\n\nb\n" gives "a", "", "b". Empty text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Polls on the calling thread with 5 ms pauses. The check after the loop gives a condition that
// came true during the last pause one more chance, and makes sure it is tested at least once even
// with a zero timeout.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

RunOutcome runShell(SignalContext* ctx, const std::string& script, const EnvList& env = {}) {
  return runPython(ctx, "/bin/sh", {"-c", script}, env);
}

// ---- runPython: how the child's end maps to a status ----

TEST(ProcessRun, ExitAndSignalMapping) {
  struct Case {
    const char* script;
    int status;
  };
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", -1},  // a signal from elsewhere, the context not cancelled
      {"kill -KILL $$", -1},
  };
  // Both rounds expect the same results: a context that is not cancelled must not alter the
  // status. The optional builds the context in place, and each case gets a new one so that nothing
  // carries over.
  for (bool withContext : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.script) + (withContext ? " (context)" : " (no context)"));
      std::optional<SignalContext> ctx;
      if (withContext) ctx.emplace();
      RunOutcome outcome = runShell(ctx ? &*ctx : nullptr, c.script);
      EXPECT_EQ(outcome.status, c.status);
      EXPECT_EQ(outcome.error, "");
    }
  }
}

TEST(ProcessRun, StartFailuresAreStatusOneWithTheReason) {
  TempDir dir;
  // Mode 0644 has no execute bit at all, so exec refuses the file even when the tests run as root.
  writeExecutable(dir / "not-executable", "#!/bin/sh\nexit 0\n", 0644);
  stdfs::create_directory(dir / "a-directory");
  struct Case {
    std::string exe;
    std::string reason;
  };
  const Case cases[] = {
      {dir / "missing", "No such file or directory"},
      {dir / "not-executable", "Permission denied"},
      {dir / "a-directory", "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    SignalContext ctx;
    RunOutcome outcome = runPython(&ctx, c.exe, {}, {});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.error, "fork/exec " + c.exe + ": " + c.reason);
    // Zero means that no child is bound. A failed start must not leave a pid behind, or a later
    // cancel could signal an unrelated process.
    EXPECT_EQ(ctx.boundChild(), 0);
  }
}

TEST(ProcessRun, ArgvIsTheExecutableThenTheArguments) {
  TempDir dir;
  std::string out = dir / "cmdline";
  // With sh -c, the first argument after the script becomes $0, so the script finds its output
  // path there without having it pasted in. The kernel separates the arguments with NUL bytes, and
  // tr turns these into newlines.
  std::string script = "tr '\\0' '\\n' < /proc/$$/cmdline > \"$0\"";
  RunOutcome outcome = runPython(nullptr, "/bin/sh", {"-c", script, out, "a b", ""}, {});
  EXPECT_EQ(outcome.status, 0);
  // The last argument is empty and shows up as a bare newline after "a b". Dropping empty
  // arguments or splitting on spaces would both change this text.
  EXPECT_EQ(readText(out), "/bin/sh\n-c\n" + script + "\n" + out + "\na b\n\n");
}

TEST(ProcessRun, ChildGetsTheSignalsTheLauncherChangedBackAndNothingBlocked) {
  // SIGINT stands for a disposition the launcher changed itself: the child must get
  // the default back, or a Python child would not stop on Ctrl-C. SIGQUIT stands for
  // one the launcher was handed ignored (as nohup does): that passes on, as from any
  // parent. Blocked signals never pass on.
  TempDir dir;
  struct sigaction ignore {}, oldInt {}, oldQuit {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &oldInt);
  // Only SIGINT is noted as changed. SIGQUIT gets the same handler below but no such call, and
  // that is the one difference that decides what the child inherits.
  noteSignalChanged(SIGINT);
  sigaction(SIGQUIT, &ignore, &oldQuit);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  // A new process starts with the signal mask of the thread that created it, so these two signals
  // would stay blocked in the child unless runPython clears them.
  pthread_sigmask(SIG_BLOCK, &block, &oldMask);

  // The exec lets grep take over the shell's process, so /proc/self describes the very process
  // that runPython started.
  RunOutcome outcome =
      runShell(nullptr, "exec grep -E '^Sig(Blk|Ign):' /proc/self/status > " + (dir / "status"));

  // The mask and the dispositions are restored before the first ASSERT, because a failing ASSERT
  // returns from the test at once and would leave them changed for the tests that follow.
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGQUIT, &oldQuit, nullptr);

  ASSERT_EQ(outcome.status, 0);
  auto status = lines(readText(dir / "status"));
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0], "SigBlk:\t0000000000000000");
  // The C library's own two signals below SIGRTMIN are its business.
  unsigned long long libcInternal = 0;
  // In these masks signal n is bit n - 1. With SIGRTMIN at 34 the loop covers 32 and 33 and gives
  // 0x180000000.
  for (int sig = 32; sig < SIGRTMIN; ++sig) libcInternal |= 1ull << (sig - 1);
  ASSERT_EQ(status[1].rfind("SigIgn:\t", 0), 0u);
  // "SigIgn:\t" is eight characters long, so the hexadecimal mask starts at index 8.
  unsigned long long ignored = std::stoull(status[1].substr(8), nullptr, 16);
  // SIGQUIT is 3, so the mask must be 0x4. SIGINT would add 0x2, which must be absent. The
  // comparison is exact: another ignored signal fails it too.
  EXPECT_EQ(ignored & ~libcInternal, 1ull << (SIGQUIT - 1)) << status[1];
}

// ---- runPython under a cancellable context ----

TEST(ProcessRun, AlreadyCancelledContextStartsNothing) {
  TempDir dir;
  SignalContext ctx;
  ctx.cancel();
  RunOutcome outcome = runShell(&ctx, ": > " + (dir / "started"));
  // 130 is the shell's convention for an end by Ctrl-C: 128 plus 2, the number of SIGINT.
  EXPECT_EQ(outcome.status, 130);
  EXPECT_EQ(outcome.error, "");
  EXPECT_FALSE(stdfs::exists(dir / "started"));
}

// Runs `script` under `ctx` and, from another thread, waits for the file `ready`
// (written by the script) and then calls `stop`. Returns the outcome, the child's pid
// and the time from the first stop to the end of the run.
struct StoppedRun {
  RunOutcome outcome;
  // Stays 0 if no child was bound before the wait ran out.
  pid_t pid = 0;
  std::chrono::steady_clock::duration afterStop{};
  // Set when the pid could still be signalled after runPython had returned.
  bool childOutlivedRun = false;
};

// The stopper thread writes the pid and stoppedAt, the calling thread writes the outcome, and the
// two are brought together only after join. That order is what makes the unlocked access valid, so
// do not read pid or stoppedAt earlier.
StoppedRun runAndStop(SignalContext& ctx, const std::string& script, const std::string& ready,
                      const std::function<void(pid_t)>& stop) {
  StoppedRun result;
  std::chrono::steady_clock::time_point stoppedAt;
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    // Bounded: if the child never gets ready, stop it anyway so the run ends.
    eventually([&] { return ctx.boundChild() != 0 && stdfs::exists(ready); });
    // The pid is saved before stop is called because the context lets go of it once the run is
    // over. The later kills check for pid > 0, since kill with pid 0 would signal the test's own
    // process group.
    result.pid = ctx.boundChild();
    stoppedAt = std::chrono::steady_clock::now();
    stop(result.pid);
    // Should the context fail to stop it, the test still ends.
    if (!eventually([&] { return done.load(); }, 10s) && result.pid > 0) kill(result.pid, SIGKILL);
  });
  result.outcome = runShell(&ctx, script);
  // Taken before the join, so that the stopper's polling pauses do not count towards afterStop.
  auto end = std::chrono::steady_clock::now();
  // Releases the stopper from its 10 s wait. Without this it would go on to send SIGKILL to a pid
  // that may have been collected and reused.
  done = true;
  stopper.join();
  result.afterStop = end - stoppedAt;
  // A broken runPython may leave the child running; it must not outlive the test.
  if (result.pid > 0 && kill(result.pid, 0) == 0) {
    // Signal 0 only probes for the process, and it succeeds for a zombie too. A child that ended
    // but was not collected therefore counts as well, and the waitpid below clears it away.
    result.childOutlivedRun = true;
    kill(result.pid, SIGKILL);
    waitpid(result.pid, nullptr, 0);
  }
  return result;
}

TEST(ProcessRun, CancellationEndsTheChildAndReports130) {
  // A SIGTERM or cancel() reaches the child only through the launcher; a Ctrl-C has
  // reached it from the terminal already and is not passed on again.
  struct Case {
    const char* name;
    std::function<void(SignalContext&, pid_t)> stop;
    // Tells whether the script's TERM trap must have run, which shows as the file "term".
    bool childToldByLauncher;
  };
  const Case cases[] = {
      {"cancel()", [](SignalContext& ctx, pid_t) { ctx.cancel(); }, true},
      {"SIGTERM to the launcher", [](SignalContext&, pid_t) { kill(getpid(), SIGTERM); }, true},
      {"Ctrl-C: SIGINT to the launcher and the child",
       [](SignalContext&, pid_t pid) {
         kill(pid, SIGINT);
         kill(getpid(), SIGINT);
       },
       false},
      {"SIGINT to the launcher alone", [](SignalContext&, pid_t) { kill(getpid(), SIGINT); }, false},
  };
  // A child that gets neither SIGTERM nor SIGINT, as in the last case, has no reason to end by
  // itself. The short grace lets that run finish well inside the 3 s limit.
  GracePeriodOverride grace(300ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SignalContext ctx;
    std::string ready = dir / "ready", toldFile = dir / "term";
    // The trap is set before the ready file appears, so a signal sent after that finds it in
    // place. The shell runs a trap only once its foreground command is over, hence the loop of
    // 0.05 s sleeps and not one long sleep.
    auto run = runAndStop(ctx,
                          "trap ': > " + toldFile + "; exit 143' TERM; : > " + ready +
                              "; while :; do sleep 0.05; done",
                          ready, [&](pid_t pid) { c.stop(ctx, pid); });
    // The trap exits with 143, yet the run reports 130: a cancelled run does not pass on the
    // child's failure code.
    EXPECT_EQ(run.outcome.status, 130);
    EXPECT_TRUE(ctx.cancelled());
    EXPECT_LT(run.afterStop, 3s);
    ASSERT_GT(run.pid, 0);
    EXPECT_FALSE(run.childOutlivedRun);
    EXPECT_EQ(ctx.boundChild(), 0);
    EXPECT_EQ(stdfs::exists(toldFile), c.childToldByLauncher);
  }
}

TEST(ProcessRun, ChildsOwnExitOnTermDecidesBetweenZeroAnd130) {
  // A child that finishes cleanly on SIGTERM keeps its 0; any other end is 130.
  const std::pair<const char*, int> cases[] = {{"exit 0", 0}, {"exit 7", 130}};
  for (const auto& [onTerm, want] : cases) {
    TempDir dir;
    SignalContext ctx;
    std::string ready = dir / "ready";
    auto run = runAndStop(ctx,
                          std::string("trap '") + onTerm + "' TERM; : > " + ready +
                              "; while :; do sleep 0.05; done",
                          ready, [&](pid_t) { ctx.cancel(); });
    EXPECT_EQ(run.outcome.status, want) << onTerm;
    // A status of 0 does not mean that nothing was cancelled; the context still says so.
    EXPECT_TRUE(ctx.cancelled());
  }
}

TEST(ProcessRun, ChildIgnoringTermIsKilledAfterGracePeriod) {
  GracePeriodOverride grace(300ms);
  TempDir dir;
  SignalContext ctx;
  std::string ready = dir / "ready";
  // An empty trap makes the shell ignore SIGTERM, and the sleeps it starts inherit that, so only
  // SIGKILL ends the loop.
  auto run = runAndStop(ctx,
                        "trap '' TERM; : > " + ready + "; while :; do sleep 0.05; done",
                        ready, [&](pid_t) { ctx.cancel(); });
  EXPECT_EQ(run.outcome.status, 130);
  // The clock starts just before cancel() and stops after the run, so delays can only lengthen the
  // measured time. A value under 300 ms means a real early kill.
  EXPECT_GE(run.afterStop, 300ms) << "killed before the grace period ended";
  EXPECT_LT(run.afterStop, 2s);
  EXPECT_FALSE(run.childOutlivedRun);
}

TEST(ProcessRun, SecondSignalKillsWithoutWaitingForGrace) {
  // The grace is far above the 3 s limit checked below, so a run that ends in time cannot have
  // ended through the grace running out.
  GracePeriodOverride grace(10s);
  TempDir dir;
  SignalContext ctx;
  std::string ready = dir / "ready";
  bool aliveAfterFirst = false;
  auto run = runAndStop(ctx,
                        "trap '' INT TERM; : > " + ready + "; while :; do sleep 0.05; done",
                        ready, [&](pid_t pid) {
                          kill(getpid(), SIGINT);
                          // The pause keeps the two signals apart. A second SIGINT sent while the
                          // first is still pending would merge with it, and the launcher would see
                          // only one.
                          std::this_thread::sleep_for(100ms);
                          aliveAfterFirst = kill(pid, 0) == 0;
                          kill(getpid(), SIGINT);
                        });
  EXPECT_TRUE(aliveAfterFirst) << "the first signal must only ask";
  EXPECT_EQ(run.outcome.status, 130);
  EXPECT_LT(run.afterStop, 3s);
  EXPECT_FALSE(run.childOutlivedRun);
}

// ---- environment ----

TEST(ProcessRun, ExtraEnvReachesChildOnceWithTheLastValue) {
  TempDir dir;
  ScopedEnv base("KELVRA_PROC_BASE", "from-launcher");
  std::string out = dir / "environ";
  // /proc/$$/environ is the block the shell got from exec, before it tidied anything.
  RunOutcome outcome = runShell(nullptr, "tr '\\0' '\\n' < /proc/$$/environ > " + out,
                                {"KELVRA_PROC_X=first", "KELVRA_PROC_BASE=override",
                                 "KELVRA_PROC_X=second"});
  ASSERT_EQ(outcome.status, 0);
  auto env = lines(readText(out));
  // The prefixes passed in end with "=", so a longer variable name that begins the same way is not
  // counted.
  auto count = [&](const std::string& prefix) {
    return std::count_if(env.begin(), env.end(),
                         [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  };
  // One extra key is given twice and the other is already set in the launcher. Both must arrive as
  // a single entry: "first" gives way to "second", and "from-launcher" to "override".
  EXPECT_EQ(count("KELVRA_PROC_X="), 1);
  EXPECT_EQ(count("KELVRA_PROC_BASE="), 1);
  EXPECT_NE(std::find(env.begin(), env.end(), "KELVRA_PROC_X=second"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "KELVRA_PROC_BASE=override"), env.end());
  EXPECT_GT(count("PATH="), 0) << "the launcher's own environment was not passed on";
}

// Base entries whose key occurs in extra are dropped, the rest keep their order, and extra is
// appended unchanged. With HOME=/k and FLAG as extra, PATH=/bin, HOME=/h, =C:=x becomes PATH=/bin,
// =C:=x, HOME=/k, FLAG. Duplicates within extra survive here; dedupeEnv is what collapses them.
TEST(MergeEnv, ExtraKeysReplaceBaseEntries) {
  struct Case {
    const char* name;
    EnvList base, extra, want;
  };
  const Case cases[] = {
      {"no extra keeps base as it is",
       {"A=1", "A=2", "junk"}, {}, {"A=1", "A=2", "junk"}},
      {"replaced key moves to the end, keyless entries stay",
       {"PATH=/bin", "HOME=/h", "=C:=x"}, {"HOME=/k", "FLAG"},
       {"PATH=/bin", "=C:=x", "HOME=/k", "FLAG"}},
      {"keys are case-sensitive", {"home=/a"}, {"HOME=/b"}, {"home=/a", "HOME=/b"}},
      {"every base entry of a replaced key goes", {"A=1", "B=2", "A=0"}, {"A=9"},
       {"B=2", "A=9"}},
      {"extra duplicates are all appended", {"A=1"}, {"A=2", "A=3"}, {"A=2", "A=3"}},
      {"an empty value still names the key", {"A=1", "B=2"}, {"A="}, {"B=2", "A="}},
      {"an entry starting with = has no key", {"=C:=x", "C=1"}, {"=C:=y"},
       {"=C:=x", "C=1", "=C:=y"}},
      {"the first = ends the key", {"A=b=c", "A=b=d"}, {"A=b=e"}, {"A=b=e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mergeEnv(c.base, c.extra), c.want);
  }
}

// An entry goes if a later one has the same key, so A=, A=x, B=1, A=y becomes B=1, A=y. Entries
// without a key, such as FLAG or =C:=x, are not compared and stay even when repeated.
TEST(MergeEnv, DedupeKeepsTheLastEntryOfEachKeyWhereItStands) {
  struct Case {
    EnvList env, want;
  };
  const Case cases[] = {
      {{"A=1", "B=2", "A=3"}, {"B=2", "A=3"}},
      {{"A=1", "B=2"}, {"A=1", "B=2"}},
      {{"a=1", "A=2"}, {"a=1", "A=2"}},
      {{"FLAG", "FLAG", "=C:=x", "=C:=y", "A="}, {"FLAG", "FLAG", "=C:=x", "=C:=y", "A="}},
      {{"A=", "A=x", "B=1", "A=y"}, {"B=1", "A=y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(dedupeEnv(c.env), c.want);
}

// ---- capturePython ----

TEST(ProcessCapture, OutputStatusAndStreams) {
  struct Case {
    const char* script;
    std::optional<std::string> output;  // nothing: an error is expected
    std::string error;
  };
  // Whitespace is trimmed at both ends but kept inside, so "one\ntwo\n" becomes "one\ntwo". In the
  // readlink case $$ is still the shell's pid, which shows that the child's stdin and stderr are
  // /dev/null.
  const Case cases[] = {
      {"printf 'one\\ntwo\\n'", "one\ntwo", ""},
      {"printf '  \\n padded \\t\\n\\n'", "padded", ""},
      {"echo out; echo err >&2", "out", ""},
      {"readlink /proc/$$/fd/0 /proc/$$/fd/2", "/dev/null\n/dev/null", ""},
      {"true", "", ""},
      {"echo partial; exit 1", std::nullopt, "exit status 1"},
      {"exit 42", std::nullopt, "exit status 42"},
      {"echo partial; kill -KILL $$", std::nullopt, "signal: killed"},
      {"kill -TERM $$", std::nullopt, "signal: terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto got = capturePython("/bin/sh", {"-c", c.script}, {});
    // An empty string is still a success, as "true" shows; only nullopt stands for an expected
    // error. Partial output of a failing child is not returned.
    if (c.output) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *c.output);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(ProcessCapture, StartFailureAndEnvironment) {
  auto missing = capturePython("/nonexistent/kelvra/python", {}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "fork/exec /nonexistent/kelvra/python: No such file or directory");

  auto env = capturePython("/usr/bin/env", {}, {"KELVRA_CAP=1", "KELVRA_CAP=2"});
  ASSERT_TRUE(env.has_value()) << env.error().message;
  auto entries = lines(*env);
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const std::string& e) { return e.rfind("KELVRA_CAP=", 0) == 0; }),
            1);
  EXPECT_NE(std::find(entries.begin(), entries.end(), "KELVRA_CAP=2"), entries.end());
}

TEST(ProcessCapture, CombinedOutputKeepsWhatAFailingChildSaid) {
  CombinedOutput ok = captureCombined("/bin/sh", {"-c", "echo out; echo err >&2"});
  ASSERT_TRUE(ok.status.has_value()) << ok.status.error().message;
  // Both streams share one text in the order written, and the final newline stays, unlike in
  // capturePython.
  EXPECT_EQ(ok.output, "out\nerr\n");

  CombinedOutput failed = captureCombined("/bin/sh", {"-c", "echo cannot start >&2; exit 3"});
  ASSERT_FALSE(failed.status.has_value());
  EXPECT_EQ(failed.status.error().message, "exit status 3");
  EXPECT_EQ(failed.output, "cannot start\n");

  CombinedOutput missing = captureCombined("/nonexistent/kelvra/browser", {"version"});
  ASSERT_FALSE(missing.status.has_value());
  EXPECT_EQ(missing.status.error().message,
            "fork/exec /nonexistent/kelvra/browser: No such file or directory");
}

TEST(ProcessStart, DetachedChildHasItsOwnGroupAndNoStreams) {
  auto pid = startProcess("/bin/sleep", {"30"}, ChildStreams::Detached);
  ASSERT_TRUE(pid.has_value()) << pid.error().message;
  EXPECT_EQ(::getpgid(*pid), *pid);  // leads a process group of its own
  for (int fd : {0, 1, 2}) {
    // The error_code overload does not throw. If the link cannot be read, the target is empty and
    // the comparison fails with the descriptor's number.
    std::error_code ec;
    auto target = stdfs::read_symlink("/proc/" + std::to_string(*pid) + "/fd/" + std::to_string(fd), ec);
    EXPECT_EQ(target, "/dev/null") << "fd " << fd;
  }
  ::kill(*pid, SIGKILL);
  // Collects the killed child. With no context, death by a signal is reported as -1.
  RunOutcome outcome = waitProcess(nullptr, *pid);
  EXPECT_EQ(outcome.status, -1);
}

TEST(ProcessStart, WaitingBoundToACancelledContextReports130) {
  GracePeriodOverride grace(100ms);
  SignalContext ctx;
  auto pid = startProcess("/bin/sleep", {"30"}, ChildStreams::Terminal);
  ASSERT_TRUE(pid.has_value()) << pid.error().message;
  // The child was started without a context, so it has to be bound by hand before cancel() for the
  // context to know whom to stop.
  ctx.bindChild(*pid);
  ctx.cancel();
  EXPECT_EQ(waitProcess(&ctx, *pid).status, 130);
}

// Looking must not reap: the id stays the child's until waitProcess collects it.
TEST(ProcessStart, ChildEndedTellsHowItEndedAndLeavesItToBeCollected) {
  struct Case {
    const char* script;
    const char* ended;
    int status;
  };
  const Case cases[] = {
      {"exit 3", "exit status 3", 3},
      {"exit 0", "exit status 0", 0},
      {"kill -KILL $$", "signal: killed", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // The child's read blocks until the pipe's writing end is closed everywhere. If the child
    // inherited its own copy of that end, it would wait for itself for ever, hence the
    // close-on-exec flag. The reading end goes without the flag so that the shell finds it under
    // the same number.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    ::fcntl(gate[1], F_SETFD, FD_CLOEXEC);  // only the test holds the writing end
    // The child waits for the gate to close before it ends.
    auto pid = startProcess("/bin/sh", {"-c", "read x <&" + std::to_string(gate[0]) + "; " + c.script},
                            ChildStreams::Terminal);
    ::close(gate[0]);
    ASSERT_TRUE(pid.has_value()) << pid.error().message;
    // The gate is still open, so the child cannot have ended yet and this check does not depend on
    // timing.
    EXPECT_EQ(childEnded(*pid), std::nullopt);
    ::close(gate[1]);
    std::optional<std::string> ended;
    // The assignment inside the condition keeps the last answer for the comparison below.
    EXPECT_TRUE(eventually([&] { return (ended = childEnded(*pid)).has_value(); }));
    EXPECT_EQ(ended, c.ended);
    EXPECT_EQ(childEnded(*pid), c.ended);  // asking again still finds it
    EXPECT_EQ(waitProcess(nullptr, *pid).status, c.status);
  }
}

// A child that ends inside the grace is seen to end; one that goes on is waited for
// no longer than the grace. Either way it is left for waitProcess to collect.
TEST(ProcessWatch, ChildEndsWithinTellsAnEndFromAChildThatGoesOn) {
  struct Case {
    const char* script;
    std::chrono::milliseconds grace;
    bool ends;
    int status;
  };
  // The 20 s leave room for a slow machine. In the second case exec puts sleep in the shell's
  // place, so the SIGKILL below hits the sleeper itself and leaves no orphan.
  const Case cases[] = {
      {"exit 4", std::chrono::milliseconds(20000), true, 4},
      {"exec sleep 30", std::chrono::milliseconds(100), false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto pid = startProcess("/bin/sh", {"-c", c.script}, ChildStreams::Terminal);
    ASSERT_TRUE(pid.has_value()) << pid.error().message;
    EXPECT_EQ(childEndsWithin(*pid, c.grace), c.ends);
    // Without this kill, waitProcess would last until the 30 s sleep is over.
    if (!c.ends) ::kill(*pid, SIGKILL);
    EXPECT_EQ(waitProcess(nullptr, *pid).status, c.status);
  }
}

// ---- lookPath ----

TEST(ProcessLookPath, FirstExecutableRegularFileOnPath) {
  TempDir dir;
  std::string a = dir / "a", b = dir / "b";
  stdfs::create_directories(a);
  // A directory normally has execute bits too, so "subdir" shows that lookPath also asks for a
  // regular file.
  stdfs::create_directories(b + "/subdir");
  writeExecutable(a + "/tool", "", 0644);  // not executable: skipped
  writeExecutable(b + "/tool", "");
  writeExecutable(a + "/first", "");
  writeExecutable(b + "/first", "");
  writeExecutable(a + "/here", "");

  struct Case {
    std::string path;  // PATH; "<unset>" unsets it
    std::string name;
    // Empty when nothing is found.
    std::string want;
  };
  // With PATH a:b, "tool" passes over the non-executable a/tool and gives b/tool. With "b::" the
  // file "here" is missing from b, and the empty entry then finds it in the working directory,
  // which is a.
  const Case cases[] = {
      {a + ":" + b, "tool", b + "/tool"},
      {a + ":" + b, "first", a + "/first"},
      {b + ":" + a, "first", b + "/first"},
      {a + ":" + b, "subdir", ""},
      {a + ":" + b, "absent", ""},
      {a + ":" + b, "", ""},
      {"", "tool", ""},
      {"<unset>", "tool", ""},
      {b + "::", "here", "./here"},  // an empty entry is the working directory
      {"", b + "/tool", b + "/tool"},  // with a slash the name is checked directly
      {b, a + "/tool", ""},
      {b, "./here", "./here"},
  };
  // The relative cases need a as the working directory. The old one is put back for later tests,
  // so the loop uses EXPECT, which does not return early.
  auto oldCwd = stdfs::current_path();
  stdfs::current_path(a);
  for (const auto& c : cases) {
    SCOPED_TRACE("PATH=" + c.path + " name=" + c.name);
    // Lasts for one round of the loop. nullopt removes PATH, which is a different state from an
    // empty PATH, though "tool" is found in neither.
    ScopedEnv path("PATH", c.path == "<unset>" ? std::nullopt : std::optional(c.path));
    EXPECT_EQ(lookPath(c.name), c.want);
  }
  stdfs::current_path(oldCwd);
}

}  // namespace
