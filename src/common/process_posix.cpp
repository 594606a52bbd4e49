// Starting and waiting for children on POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "common/fs.h"
#include "common/pipe.h"
#include "common/process.h"
#include "common/text.h"

namespace {

// Signal state the child gets whatever the launcher has set up: default
// dispositions (an ignored SIGINT or SIGPIPE would otherwise survive exec and make
// Ctrl-C or a closed pipe do nothing in Python) and nothing blocked.
class SpawnAttributes {
public:
  explicit SpawnAttributes(bool ownGroup) {
    posix_spawnattr_init(&attr_);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigdefault(&attr_, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    // Without POSIX_SPAWN_SETPGROUP the child stays in the terminal's foreground
    // group so that it gets Ctrl-C and may read the terminal.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (ownGroup) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr_, 0);
    }
    posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

private:
  posix_spawnattr_t attr_;
};

class FileActions {
public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  void open(int fd, const char* path, int flags) {
    posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0);
  }
  void dup2(int from, int to) { posix_spawn_file_actions_adddup2(&actions_, from, to); }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
  posix_spawn_file_actions_t actions_;
};

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// posix_spawn rather than fork: glibc starts the child vfork-style, without copying
// the launcher's page tables, and reports a failed exec through its return value.
Result<pid_t> spawn(const std::string& exe, const std::vector<std::string>& args,
                    const EnvList& env, const FileActions* actions, bool ownGroup = false) {
  std::vector<std::string> argvStrings;
  argvStrings.reserve(args.size() + 1);
  argvStrings.push_back(exe);
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = env;
  std::vector<char*> argv = pointersTo(argvStrings);
  std::vector<char*> envp = pointersTo(envStrings);

  static const SpawnAttributes sameGroup(false), ownGroupAttributes(true);
  const SpawnAttributes& attributes = ownGroup ? ownGroupAttributes : sameGroup;
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), actions ? actions->get() : nullptr, attributes.get(),
                       argv.data(), envp.data());
  if (rc != 0) return pathError("fork/exec", exe, errnoCode(rc));
  return pid;
}

EnvList childEnv(const EnvList& extraEnv) { return dedupeEnv(mergeEnv(currentEnv(), extraEnv)); }

// Waits until the child has ended without reaping it: while the pid stays a zombie a
// late SIGKILL from the grace timer cannot hit an unrelated process that reused it.
Result<siginfo_t> waitForExit(pid_t pid) {
  while (true) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return info;
    if (errno != EINTR) return fail("wait: " + lastError().message(), lastError());
  }
}

// Reaps an ended child and returns its raw wait status.
Result<int> reap(pid_t pid) {
  while (true) {
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return fail("wait: " + lastError().message(), lastError());
  }
}

std::string signalText(int signalNumber) {
  const char* description = ::strsignal(signalNumber);
  std::string text = description ? description : strprintf("signal %d", signalNumber);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// How an unsuccessful child ended, worded as "exit status 1" or "signal: killed".
std::string failureText(int status) {
  if (WIFEXITED(status)) return strprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return strprintf("wait status %d", status);
}

RunOutcome outcomeOf(const siginfo_t& info, bool cancelled) {
  bool exited = info.si_code == CLD_EXITED;
  if (exited && info.si_status == 0) return {0, ""};
  if (cancelled) return {130, ""};
  if (exited) return {info.si_status, ""};
  return {-1, ""};
}

Result<std::string> readAll(int fd) {
  std::string out;
  char buffer[16384];
  auto read = readChunks(fd, buffer, sizeof buffer, "",
                         [&](const char* data, size_t n) { out.append(data, n); });
  if (!read) return tl::unexpected(read.error());
  return out;
}

// Runs a child with no stdin and its stdout (and stderr, when asked) in a pipe.
CombinedOutput capture(const std::string& exe, const std::vector<std::string>& args,
                       const EnvList& env, bool withStderr) {
  auto pipe = openPipe();
  if (!pipe) return {"", tl::unexpected(pipe.error())};
  FileActions actions;
  actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
  actions.dup2(pipe->writeEnd.get(), STDOUT_FILENO);
  if (withStderr)
    actions.dup2(pipe->writeEnd.get(), STDERR_FILENO);
  else
    actions.open(STDERR_FILENO, "/dev/null", O_WRONLY);
  auto pid = spawn(exe, args, env, &actions);
  // Our copy of the write end goes now, so the read below ends when the child's does.
  pipe->writeEnd = FileDescriptor(-1);
  if (!pid) return {"", tl::unexpected(pid.error())};
  auto output = readAll(pipe->readEnd.get());
  pipe->readEnd = FileDescriptor(-1);  // a child still writing gets EPIPE, not a stall
  auto status = reap(*pid);
  CombinedOutput result{output ? *output : "", {}};
  if (!status)
    result.status = tl::unexpected(status.error());
  else if (!output)
    result.status = tl::unexpected(output.error());
  else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    result.status = fail(failureText(*status));
  return result;
}

}  // namespace

RunOutcome runPython(SignalContext* ctx, const std::string& exe,
                     const std::vector<std::string>& args, const EnvList& extraEnv) {
  if (ctx && ctx->cancelled()) return {130, ""};
  auto pid = spawn(exe, args, childEnv(extraEnv), nullptr);
  if (!pid) return {1, pid.error().message};
  return waitProcess(ctx, *pid);
}

Result<pid_t> startProcess(const std::string& exe, const std::vector<std::string>& args,
                           ChildStreams streams) {
  if (streams == ChildStreams::Terminal) return spawn(exe, args, currentEnv(), nullptr);
  FileActions actions;
  actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
  actions.open(STDOUT_FILENO, "/dev/null", O_WRONLY);
  actions.open(STDERR_FILENO, "/dev/null", O_WRONLY);
  return spawn(exe, args, currentEnv(), &actions, /*ownGroup=*/true);
}

RunOutcome waitProcess(SignalContext* ctx, pid_t pid) {
  if (ctx && ctx->boundChild() != pid) ctx->bindChild(pid);
  // After a cancellation the wait goes on: the context stops the child, and what it
  // does on the way out (a handler that exits 0, say) decides the outcome.
  auto info = waitForExit(pid);
  if (ctx) ctx->unbindChild();
  auto reaped = reap(pid);
  if (!info) return {1, info.error().message};
  if (!reaped) return {1, reaped.error().message};
  return outcomeOf(*info, ctx && ctx->cancelled());
}

Result<std::string> capturePython(const std::string& exe, const std::vector<std::string>& args,
                                  const EnvList& extraEnv) {
  CombinedOutput captured = capture(exe, args, childEnv(extraEnv), /*withStderr=*/false);
  if (!captured.status) return tl::unexpected(captured.status.error());
  return trim(captured.output);
}

CombinedOutput captureCombined(const std::string& exe, const std::vector<std::string>& args) {
  return capture(exe, args, currentEnv(), /*withStderr=*/true);
}
