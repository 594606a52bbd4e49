// Starting and waiting for children on POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <iterator>

#include "common/fs.h"
#include "common/memory.h"
#include "common/pipe.h"
#include "common/process.h"
#include "common/text.h"

namespace {

// When a run counts as a long one: far less than a person notices, and more than a
// no-op program needs to start and end.
constexpr std::chrono::milliseconds longRunAfter{100};

// What the child does between its start and exec: its standard streams, perhaps a
// process group of its own. Plain data, because the child reads it from the parent's
// memory.
class FileActions {
public:
  void open(int fd, const char* path, int flags) { add({fd, -1, path, flags}); }
  void dup2(int from, int to) { add({to, from, nullptr, 0}); }

  // In the child: true when every action took effect.
  bool apply() const {
    for (size_t i = 0; i < count_; ++i) {
      const Action& a = actions_[i];
      int from = a.path ? ::open(a.path, a.flags, 0) : a.from;
      if (from < 0) return false;
      if (from == a.fd) {
        // Already in place (a closed standard stream's number was reused); only the
        // close-on-exec flag that our pipes carry has to go.
        if (!a.path && ::fcntl(from, F_SETFD, 0) < 0) return false;
        continue;
      }
      if (::dup2(from, a.fd) < 0) return false;
      if (a.path) ::close(from);
    }
    return true;
  }

private:
  struct Action {
    int fd;            // the child's descriptor to set up
    int from;          // duplicated from this descriptor, or
    const char* path;  // opened from this path
    int flags;
  };
  void add(Action a) {
    if (count_ < std::size(actions_)) actions_[count_++] = a;
  }
  Action actions_[3]{};
  size_t count_ = 0;
};

struct ChildStart {
  const char* exe;
  char** argv;
  char** envp;
  const FileActions* actions;
  bool ownGroup;
  unsigned long long resetSignals;
  int error;        // written by the child when it could not exec
  int errorFd;      // where the child also writes that errno, when not -1
  int sharedStart;  // set by the child: the launcher sees the child's writes
};

// Runs in the child, on its own stack and in the parent's memory until exec: only
// async-signal-safe calls. All signals are blocked on entry, so none of the parent's
// handlers can run here. The child's signal state: the signals the launcher changed
// back at their defaults (an exec would turn a handler into the default anyway, but an
// ignored signal would stay ignored), the rest as the launcher inherited them, nothing
// blocked.
int childMain(void* arg) {
  auto* start = static_cast<ChildStart*>(arg);
  start->sharedStart = 1;
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig <= 64; ++sig)
    if (start->resetSignals & (1ull << (sig - 1))) ::sigaction(sig, &defaults, nullptr);
  // Without a group of its own the child stays in the terminal's foreground group
  // so that it gets Ctrl-C and may read the terminal.
  bool ready = (!start->ownGroup || ::setpgid(0, 0) == 0) && (!start->actions || start->actions->apply());
  if (ready) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(start->exe, start->argv, start->envp);
  }
  int error = errno ? errno : ENOEXEC;
  start->error = error;
  if (start->errorFd >= 0) (void)!::write(start->errorFd, &error, sizeof error);
  ::_exit(127);
}

// How children are started in this process. A vfork-style clone is the cheap way,
// but some sandboxes' system call filters refuse a clone that shares memory without
// being a thread (EPERM, ENOSYS, EINVAL), and qemu-user runs it as a plain fork. Then
// the child has a copy of our memory, and only a pipe can tell us why its exec
// failed. Until one start has shown that the clone shares memory, each start brings
// that pipe; after a refusal every start forks.
enum class StartWay { Unknown, SharedClone, Fork };
std::atomic<StartWay> startWay{StartWay::Unknown};

bool refusedClone(int error) { return error == EPERM || error == ENOSYS || error == EINVAL; }

// A pipe for the errno of a failed exec. Its write end must not be one of the
// standard streams the child sets up (they may be closed in the launcher, and a new
// descriptor then takes their number).
Result<Pipe> openErrorPipe() {
  auto pipe = openPipe();
  if (!pipe || pipe->writeEnd.get() > STDERR_FILENO) return pipe;
  int moved = ::fcntl(pipe->writeEnd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return fail("pipe: " + lastError().message(), lastError());
  pipe->writeEnd = FileDescriptor(moved);
  return pipe;
}

// Reads the errno a child with a copy of our memory reports: 0 once it has exec'd.
int errorFromPipe(Pipe& pipe) {
  pipe.writeEnd = FileDescriptor(-1);
  int error = 0;
  ssize_t n;
  while ((n = ::read(pipe.readEnd.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(sizeof error) ? error : 0;
}

// Starts the child vfork-style: it shares the launcher's memory and the launcher
// sleeps until the exec, so neither page tables nor the heap are copied, and a failed
// exec reports its errno through ChildStart. glibc's posix_spawn does the same but
// sets all 64 signal dispositions in the child, one system call each.
Result<pid_t> cloneChild(ChildStart& start) {
  // The child's stack is a buffer in this frame, which stays untouched while the
  // launcher sleeps in clone: no mapping to make and unmap, and the unmapping
  // would have to flush the TLB of the processor where the child ran.
  alignas(16) char stack[32 * 1024];
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::clone(childMain, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  int cloneErrno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fail("clone: " + errnoCode(cloneErrno).message(), errnoCode(cloneErrno));
  return pid;
}

// The same start where the clone is refused: the child runs childMain in a copy.
Result<pid_t> forkChild(ChildStart& start) {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) childMain(&start);  // never returns
  int forkErrno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fail("fork: " + errnoCode(forkErrno).message(), errnoCode(forkErrno));
  return pid;
}

// Starts the child and learns whether its exec failed.
Result<pid_t> spawnChild(ChildStart& start) {
  Pipe errorPipe;
  auto attachErrorPipe = [&]() -> Result<> {
    if (errorPipe.writeEnd.get() >= 0) return {};
    auto opened = openErrorPipe();
    if (!opened) return tl::unexpected(opened.error());
    errorPipe = std::move(*opened);
    start.errorFd = errorPipe.writeEnd.get();
    return {};
  };
  StartWay way = startWay.load(std::memory_order_relaxed);
  if (way != StartWay::SharedClone)
    if (auto attached = attachErrorPipe(); !attached) return tl::unexpected(attached.error());
  auto pid = way == StartWay::Fork ? forkChild(start) : cloneChild(start);
  if (!pid && refusedClone(pid.error().code.value())) {
    startWay.store(StartWay::Fork, std::memory_order_relaxed);
    if (auto attached = attachErrorPipe(); !attached) return tl::unexpected(attached.error());
    pid = forkChild(start);
  }
  if (!pid) return pid;
  if (start.sharedStart) {
    // The child ran in our memory up to its exec, and start.error says how that went.
    if (way == StartWay::Unknown) startWay.store(StartWay::SharedClone, std::memory_order_relaxed);
    return pid;
  }
  start.error = errorFromPipe(errorPipe);
  startWay.store(StartWay::Fork, std::memory_order_relaxed);
  return pid;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

Result<pid_t> spawn(const std::string& exe, const std::vector<std::string>& args, EnvList env,
                    const FileActions* actions, bool ownGroup = false) {
  std::vector<std::string> argvStrings;
  argvStrings.reserve(args.size() + 1);
  argvStrings.push_back(exe);
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv = pointersTo(argvStrings);
  std::vector<char*> envp = pointersTo(env);

  ChildStart start{exe.c_str(), argv.data(), envp.data(), actions, ownGroup, changedSignals(), 0, -1, 0};
  auto pid = spawnChild(start);
  if (!pid) return pid;
  if (start.error != 0) {
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    return pathError("fork/exec", exe, errnoCode(start.error));
  }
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

// The same wording for a child's end as waitid reports it.
std::string endText(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return strprintf("exit status %d", info.si_status);
  std::string text = "signal: " + signalText(info.si_status);
  if (info.si_code == CLD_DUMPED) text += " (core dumped)";
  return text;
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
  // The group-signal helper is there before the child: a signal sent to the whole
  // group in the child's first moments reaches it once, not twice.
  if (ctx) ctx->watchGroupSignals();
  auto pid = spawn(exe, args, childEnv(extraEnv), nullptr);
  if (!pid) return {1, pid.error().message};
  if (ctx) ctx->bindChild(*pid);
  // Only a long run is worth giving the launcher's code pages back for (it only waits
  // from now on): a short run's way out would fault them straight back in.
  if (!childEndsWithin(*pid, longRunAfter)) releaseCodePages();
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

std::optional<std::string> childEnded(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie, so its id cannot pass to another process yet.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    if (errno != EINTR) return std::nullopt;
  if (info.si_pid == 0) return std::nullopt;  // still running
  return endText(info);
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
