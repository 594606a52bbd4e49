#include "common/group_signal_witness.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace {

// The witness runs in the launcher's memory with the launcher's thread pointer, so
// it must not touch errno or any other per-thread state of the C library. It makes
// its system calls directly.
#if defined(__x86_64__)
long directCall(long number, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0) {
  register long r10 asm("r10") = a4;
  register long r8 asm("r8") = a5;
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8)
               : "rcx", "r11", "memory");
  return result;
}
#elif defined(__aarch64__)
long directCall(long number, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0) {
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a1;
  register long x1 asm("x1") = a2;
  register long x2 asm("x2") = a3;
  register long x3 asm("x3") = a4;
  register long x4 asm("x4") = a5;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
  return x0;
}
#else
#define KELVRA_NO_WITNESS 1
#endif

// A witness makes a handful of system calls and nothing else; there is one at a time
// (one signal context), so its stack is a fixed one.
alignas(64) char witnessStack[16 * 1024];
std::atomic<bool> stackTaken{false};

// What ps, pgrep, pkill and killall see as its name (at most 15 characters).
constexpr char kWitnessName[] = "kelvra-witness";

// A witness that does not answer in this time (stopped by someone, say) counts as
// not having heard: the signal is passed on, as it would be without a witness.
constexpr long answerTimeoutNs = 200'000'000;

// The futex calls are the process-shared kind: a witness with a copy of our memory
// waits on the same words through a shared mapping.
long futexWait(std::atomic<int>* word, int expected, const struct timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT, expected, timeout, nullptr, 0);
}

void futexWake(std::atomic<int>* word) {
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// Where the kernel keeps this process's command line (what /proc/PID/cmdline, ps and
// pkill -f read): fields 48 and 49 of /proc/self/stat. False when that cannot be read.
bool commandLineArea(unsigned long& start, unsigned long& end) {
  int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[2048];
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  // The name (field 2) may hold spaces and parentheses; the fields after it are
  // single words, the first of them field 3.
  char* at = std::strrchr(text, ')');
  if (!at) return false;
  unsigned long fields[50] = {};
  int field = 3;
  char* rest = nullptr;
  for (char* word = strtok_r(at + 1, " \n", &rest); word && field < 50; word = strtok_r(nullptr, " \n", &rest))
    fields[field++] = std::strtoul(word, nullptr, 10);
  if (field < 50 || fields[48] == 0 || fields[49] <= fields[48]) return false;
  start = fields[48];
  end = fields[49];
  return true;
}

long nanosSince(const struct timespec& start) {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1'000'000'000L + (now.tv_nsec - start.tv_nsec);
}

}  // namespace

#ifndef KELVRA_NO_WITNESS
// Every signal is blocked on entry and stays so: signals only pile up here. The
// answer to a question (a signal number) is the number when it was pending, now taken
// off, and its negative when not.
int GroupSignalWitness::witnessMain(void* self) {
  auto* witness = static_cast<GroupSignalWitness*>(self);
  directCall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  // Its own name, so that `killall kelvra-run`, `pkill -x kelvra-run` or a kill of
  // what pgrep finds does not take it for the launcher: a signal sent to it and to the
  // launcher one by one would pass for one sent to the whole group.
  directCall(SYS_prctl, PR_SET_NAME, reinterpret_cast<long>(kWitnessName));
  // Its command line too (`ps aux`, `pkill -f 'kelvra-run ...'`), where the memory
  // holding it is its own copy: the name, then zeros, over the launcher's arguments.
  if (witness->argEnd_ > witness->argStart_) {
    auto* area = reinterpret_cast<volatile char*>(witness->argStart_);
    size_t length = witness->argEnd_ - witness->argStart_;
    for (size_t i = 0; i < length; ++i) area[i] = i < sizeof kWitnessName ? kWitnessName[i] : '\0';
    area[length - 1] = '\0';
  }
  if (directCall(SYS_getppid) != witness->parent_) directCall(SYS_exit, 0);
  // It started with a copy of the launcher's descriptor table (never a shared one:
  // this would close the launcher's own); holding none, it keeps no
  // socket, lock or pipe open after the launcher has closed it, or died. (A kernel
  // older than 5.9 lacks the call; the copies then go when the witness does.)
#ifdef SYS_close_range
  directCall(SYS_close_range, 0, ~0U, 0);
#endif
  for (;;) {
    int question = witness->question_.load();
    if (question == 0) {
      directCall(SYS_futex, reinterpret_cast<long>(&witness->question_), FUTEX_WAIT, 0, 0);
      continue;
    }
    unsigned long long bit = 1ull << (question - 1);
    unsigned long long pending = 0;  // the kernel's signal set: one bit per signal
    directCall(SYS_rt_sigpending, reinterpret_cast<long>(&pending), sizeof pending);
    int answer = -question;
    if (pending & bit) {
      // Taken off with its sender: a copy from someone other than the sender of the
      // launcher's signal was aimed at the witness alone, and says nothing about it.
      struct timespec now {};
      siginfo_t info {};
      long taken = directCall(SYS_rt_sigtimedwait, reinterpret_cast<long>(&bit), reinterpret_cast<long>(&info),
                              reinterpret_cast<long>(&now), sizeof bit);
      int sender = witness->sender_.load();
      if (taken == question && (sender < 0 || info.si_pid == sender)) answer = question;
    }
    witness->question_.compare_exchange_strong(question, 0);
    witness->answer_.store(answer);
    directCall(SYS_futex, reinterpret_cast<long>(&witness->answer_), FUTEX_WAKE, 1);
  }
}
#endif

bool GroupSignalWitness::start() {
#ifdef KELVRA_NO_WITNESS
  return false;
#else
  if (pid_ > 0) return true;
  if (stackTaken.exchange(true)) return false;
  parent_ = ::getpid();
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  // A copy of our memory, so that it can give itself a command line of its own. Where
  // that cannot be made, one that shares our memory (and shows our command line):
  // no exit signal, it is reaped by pid alone; the kernel clears `alive_` when it
  // ends, so a dead witness is not waited for.
  pid_t pid = startWithCopy();
  if (pid < 0) {
    alive_.store(1);
    pid = ::clone(witnessMain, witnessStack + sizeof witnessStack, CLONE_VM | CLONE_FS | CLONE_CHILD_CLEARTID,
                  this, nullptr, nullptr, reinterpret_cast<int*>(&alive_));
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    stackTaken.store(false);
    return false;
  }
  pid_ = pid;
  return true;
#endif
}

// The shared object is set up as this one is for a clone that shares our memory, plus
// where our command line lies, for the witness to overwrite in its copy. The kernel
// clears its `alive_` when the witness ends (qemu-user does not: a dead witness then
// costs the answer's time limit).
pid_t GroupSignalWitness::startWithCopy() {
#ifdef KELVRA_NO_WITNESS
  return -1;
#else
  void* page = ::mmap(nullptr, sizeof(GroupSignalWitness), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return -1;
  auto* shared = new (page) GroupSignalWitness();
  shared->parent_ = parent_;
  if (!commandLineArea(shared->argStart_, shared->argEnd_)) shared->argStart_ = shared->argEnd_ = 0;
  shared->alive_.store(1);
  pid_t pid = ::clone(witnessMain, witnessStack + sizeof witnessStack, CLONE_CHILD_CLEARTID | SIGCHLD, shared,
                      nullptr, nullptr, reinterpret_cast<int*>(&shared->alive_));
  if (pid < 0) {
    shared->~GroupSignalWitness();
    ::munmap(page, sizeof(GroupSignalWitness));
    return -1;
  }
  shared->pid_ = pid;
  shared_ = shared;
  return pid;
#endif
}

GroupSignalWitness::~GroupSignalWitness() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, __WALL) < 0 && errno == EINTR) {
  }
  if (shared_ != this) {
    shared_->pid_ = 0;
    shared_->~GroupSignalWitness();
    ::munmap(shared_, sizeof(GroupSignalWitness));
  }
  stackTaken.store(false);
}

bool GroupSignalWitness::heardToo(int signalNumber, pid_t sender) const {
  if (shared_ != this) return shared_->heardToo(signalNumber, sender);
  // Handlers may run on two threads at once; the second one does without.
  if (pid_ <= 0 || alive_.load() == 0 || signalNumber < 1 || signalNumber > 64 || asking_.test_and_set())
    return false;
  answer_.store(0);
  sender_.store(sender);
  question_.store(signalNumber);
  futexWake(&question_);
  struct timespec asked {};
  clock_gettime(CLOCK_MONOTONIC, &asked);
  int answer = 0;
  for (;;) {
    answer = answer_.load();
    if (answer == signalNumber || answer == -signalNumber) break;
    long left = answerTimeoutNs - nanosSince(asked);
    if (left <= 0) break;
    struct timespec timeout {0, left};
    futexWait(&answer_, answer, &timeout);
  }
  asking_.clear();
  return answer == signalNumber;
}
