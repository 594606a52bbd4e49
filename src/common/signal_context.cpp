#include "common/signal_context.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

// Everything below runs inside signal handlers as well, so it sticks to lock-free
// atomics, kill(), write(), setitimer() and alarm(), all async-signal-safe (glibc's
// alarm() is setitimer()).
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);
static_assert(std::atomic<SignalContext*>::is_always_lock_free);
static_assert(std::atomic<WakePipe*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<unsigned long long>::is_always_lock_free);

namespace {

std::atomic<SignalContext*> activeContext{nullptr};
std::atomic<unsigned long long> changedMask{0};
std::atomic<long long> graceMillis{
    std::chrono::duration_cast<std::chrono::milliseconds>(SignalContext::gracePeriod).count()};

// The SIGALRM disposition we found, put back on release.
struct sigaction previousAlarmAction;

// The stop signals and the dispositions we found them with, put back on release. One
// we were handed ignored (a script's background job, a supervisor that shields its
// children from Ctrl-C) stays ignored, for us and for the child, as in any program.
struct StopSignal {
  int number;
  struct sigaction previous;
  bool handled;
};
// A hang-up (the terminal closed, an ssh session dropped, `kill -HUP`) ends a run like
// SIGTERM does, child included, instead of killing the launcher and leaving the child.
StopSignal stopSignals[] = {{SIGINT, {}, false}, {SIGTERM, {}, false}, {SIGHUP, {}, false}};

bool ignored(const struct sigaction& action) {
  return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN;
}

// A signal the terminal generated (Ctrl-C) went to its whole foreground process
// group, the child included. One that a process sent with kill() or sigqueue()
// (a supervisor, a container stop, a user's `kill`) may have reached the launcher
// alone, or the whole group (`kill -- -PGID`, timeout); the group witness tells which.
bool sentByProcess(const siginfo_t* info) {
  if (!info) return true;
  switch (info->si_code) {
    case SI_USER:
    case SI_QUEUE:
#ifdef SI_TKILL
    case SI_TKILL:
#endif
      return true;
    default:
      return false;
  }
}

void handleStopSignal(int signalNumber, siginfo_t* info, void*) {
  int savedErrno = errno;
  if (SignalContext* ctx = activeContext.load())
    ctx->onStopSignal(signalNumber, sentByProcess(info), info ? info->si_pid : -1);
  errno = savedErrno;
}

void handleAlarm(int, siginfo_t*, void*) {
  int savedErrno = errno;
  if (SignalContext* ctx = activeContext.load()) ctx->onGraceExpired();
  errno = savedErrno;
}

void install(int signalNumber, void (*handler)(int, siginfo_t*, void*), struct sigaction* previous) {
  noteSignalChanged(signalNumber);
  struct sigaction action {};
  action.sa_sigaction = handler;
  // No SA_RESTART: a launcher blocked in waitpid() must see EINTR and look again.
  action.sa_flags = SA_SIGINFO;
  // The handlers share the child's stop stage; running them one at a time per
  // thread keeps the escalation order simple.
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGHUP);
  sigaddset(&action.sa_mask, SIGALRM);
  sigaction(signalNumber, &action, previous);
}

}  // namespace

unsigned long long changedSignals() { return changedMask.load(); }

void noteSignalChanged(int signalNumber) {
  if (signalNumber > 0 && signalNumber <= 64) changedMask.fetch_or(1ull << (signalNumber - 1));
}

SignalContext::SignalContext() : grace_(std::chrono::milliseconds(graceMillis.load())) {
  // A newer context takes over from an older one that was not released; the
  // disposition worth restoring is the one from before the first of them.
  SignalContext* older = activeContext.exchange(this);
  install(SIGALRM, handleAlarm, older ? nullptr : &previousAlarmAction);
  for (StopSignal& stop : stopSignals) {
    if (!older) {
      sigaction(stop.number, nullptr, &stop.previous);
      stop.handled = !ignored(stop.previous);
    }
    if (stop.handled) install(stop.number, handleStopSignal, nullptr);
  }
}

SignalContext::~SignalContext() {
  if (activeContext.load() == this) {
    for (const StopSignal& stop : stopSignals)
      if (stop.handled) sigaction(stop.number, &stop.previous, nullptr);
    // Disarm before the old SIGALRM disposition (usually "terminate") comes back.
    if (timerArmed_.exchange(false)) disarmGraceTimer();
    sigaction(SIGALRM, &previousAlarmAction, nullptr);
    activeContext.store(nullptr);
  }
  delete cancelPipe_.load();
}

bool SignalContext::cancelled() const { return signals_.load() > 0; }

WakePipe& SignalContext::cancelPipe() const {
  WakePipe* pipe = cancelPipe_.load();
  if (!pipe) {
    auto* made = new WakePipe;
    if (cancelPipe_.compare_exchange_strong(pipe, made))
      pipe = made;
    else
      delete made;  // another thread was first; `pipe` holds its pipe now
    // A cancellation before the pipe was there had nothing to wake.
    if (cancelled()) pipe->wake();
  }
  return *pipe;
}

int SignalContext::cancelFd() const { return cancelPipe().readFd(); }

bool SignalContext::waitCancelled(std::chrono::milliseconds timeout) const {
  // The handler's write to the pipe wakes the poll; no polling loop of our own.
  int fd = cancelFd();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cancelled()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return false;
    // Without a pipe (no descriptor left) it falls back to looking now and then.
    if (fd < 0) left = std::min(left, std::chrono::milliseconds(20));
    waitReadable({fd}, left);
  }
  return true;
}

void SignalContext::cancel() { requestStop(SIGTERM); }

void SignalContext::setGracePeriodForTesting(std::chrono::milliseconds period) {
  graceMillis.store(period.count());
}

pid_t SignalContext::boundChild() const { return child_.load(); }

void SignalContext::watchGroupSignals() {
  if (!witness_.running()) witness_.start();
}

void SignalContext::bindChild(pid_t pid) {
  stage_.store(0);
  child_.store(pid);
  // A cancellation that came between the caller's check and this bind found no
  // child to stop; it is this child's first request to stop, and the child, started
  // after it, has not heard it.
  if (signals_.load() > 0) stopChild(pid, 1, SIGTERM);
}

void SignalContext::unbindChild() {
  child_.store(0);
  if (timerArmed_.exchange(false)) disarmGraceTimer();
  stage_.store(0);
}

void SignalContext::onStopSignal(int signalNumber, bool sentByProcess, pid_t sender) {
  // The witness is asked about every signal, also the terminal's: a copy left with it
  // would pass for a group signal later.
  bool reachedGroup = witness_.heardToo(signalNumber, sender);
  requestStop(sentByProcess && !reachedGroup ? signalNumber : 0);
}

void SignalContext::requestStop(int passOn) {
  int count = signals_.fetch_add(1) + 1;
  if (WakePipe* pipe = cancelPipe_.load()) pipe->wake();
  pid_t pid = child_.load();
  if (pid > 0) stopChild(pid, count, passOn);
}

// The first stop request starts the grace period; a later one, while it runs, kills
// at once. Nothing is killed at the first request because a program that handles it
// is likely writing out its state. A signal that went to the whole process group
// (a Ctrl-C from the terminal, a `kill` of the group) is not passed on: the child is
// in our group and has it already, and a second one on top would end a Python program
// in the middle of its KeyboardInterrupt handling, or a server in the middle of its
// clean shutdown. A signal sent to the launcher alone reaches the child only through
// us, as the same signal.
void SignalContext::stopChild(pid_t pid, int requestNumber, int passOn) {
  int expected = 0;
  if (stage_.compare_exchange_strong(expected, 1)) {
    if (passOn) kill(pid, passOn);
    timerArmed_.store(true);
    armGraceTimer();
    return;
  }
  // The first request can lose the race against bindChild(); it must not count as
  // the user insisting.
  if (requestNumber >= 2 && expected == 1 && stage_.compare_exchange_strong(expected, 2)) {
    kill(pid, SIGKILL);
  }
}

void SignalContext::onGraceExpired() {
  pid_t pid = child_.load();
  int expected = 1;
  if (pid > 0 && stage_.compare_exchange_strong(expected, 2)) kill(pid, SIGKILL);
}
