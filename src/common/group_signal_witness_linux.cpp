#include "common/group_signal_witness.h"

#include <cerrno>
#include <csignal>
#include <new>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The witness makes a handful of system calls and nothing else.
constexpr size_t stackSize = 16 * 1024;
// A witness that does not answer in this time (stopped by someone, say) counts as
// not having heard: the signal is passed on, as it would be without a witness.
constexpr int answerTimeoutMs = 200;

// Placed at the low end of the witness's stack, so it outlives start().
struct WitnessStart {
  int fd;
  pid_t parent;
};

// Runs in the helper. It shares the launcher's memory and thread pointer, so it makes
// raw system calls only (syscall() touches errno on failure alone) and no library
// state. Every signal is blocked on entry and stays so: signals only pile up here.
// A question is a signal number; the answer is the number when it was pending (and is
// now taken), its negative when not.
int witnessMain(void* arg) {
  const auto* start = static_cast<const WitnessStart*>(arg);
  int fd = start->fd;
  syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (syscall(SYS_getppid) != start->parent) syscall(SYS_exit, 0);
  for (;;) {
    int question = 0;
    if (syscall(SYS_read, fd, &question, sizeof question) != sizeof question) break;
    if (question < 1 || question > 64) break;
    unsigned long long bit = 1ull << (question - 1);
    unsigned long long pending = 0;  // the kernel's signal set: one bit per signal
    syscall(SYS_rt_sigpending, &pending, sizeof pending);
    int answer = -question;
    if (pending & bit) {
      struct timespec now {};
      syscall(SYS_rt_sigtimedwait, &bit, nullptr, &now, sizeof bit);
      answer = question;
    }
    if (syscall(SYS_sendto, fd, &answer, sizeof answer, MSG_NOSIGNAL, nullptr, 0) != sizeof answer) break;
  }
  syscall(SYS_exit, 0);
  return 0;
}

bool ask(int fd, int signalNumber) {
  if (::send(fd, &signalNumber, sizeof signalNumber, MSG_NOSIGNAL | MSG_DONTWAIT) != sizeof signalNumber)
    return false;
  for (;;) {
    struct pollfd p {fd, POLLIN, 0};
    if (::poll(&p, 1, answerTimeoutMs) != 1) return false;
    int answer = 0;
    if (::recv(fd, &answer, sizeof answer, MSG_DONTWAIT) != sizeof answer) return false;
    // Anything else answers an earlier question that timed out.
    if (answer == signalNumber) return true;
    if (answer == -signalNumber) return false;
  }
}

}  // namespace

bool GroupSignalWitness::start() {
  if (pid_ > 0) return true;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
  void* stack = ::mmap(nullptr, stackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  auto* startInfo = new (stack) WitnessStart{fds[1], ::getpid()};
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  // Shared memory and descriptor table: nothing is copied, and the witness holds no
  // descriptor of its own that could keep a socket or file open. No exit signal: it
  // is reaped by pid alone.
  pid_t pid = ::clone(witnessMain, static_cast<char*>(stack) + stackSize,
                      CLONE_VM | CLONE_FS | CLONE_FILES, startInfo);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    ::munmap(stack, stackSize);
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  pid_ = pid;
  fd_ = fds[0];
  peerFd_ = fds[1];
  stack_ = stack;
  return true;
}

GroupSignalWitness::~GroupSignalWitness() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, __WALL) < 0 && errno == EINTR) {
  }
  ::close(fd_);
  ::close(peerFd_);
  ::munmap(stack_, stackSize);
}

bool GroupSignalWitness::heardToo(int signalNumber) const {
  // Handlers may run on two threads at once; the second one does without.
  if (pid_ <= 0 || asking_.test_and_set()) return false;
  bool heard = ask(fd_, signalNumber);
  asking_.clear();
  return heard;
}
