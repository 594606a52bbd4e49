#include "common/group_signal_witness.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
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
#include <utility>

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

// A witness killed but not yet reaped, with its page: it may still be on its way to
// its exec, on our stack and in our memory, so both stay taken until it is gone. The
// next start() reaps it; a launcher on its way out leaves it to whoever inherits it
// (the parent-death signal has ended it by then), which saves the wait for a witness
// that is still starting on every short run.
pid_t unreapedPid = 0;
void* unreapedPage = nullptr;

// What ps, pgrep, pkill and killall see as its name (at most 15 characters), and its
// whole command line.
constexpr char kWitnessName[] = "kelvra-witness";
char* witnessArgv[] = {const_cast<char*>(kWitnessName), nullptr};
char* witnessEnvp[] = {nullptr};
// The descriptor a witness started as a program of its own finds the shared page on.
constexpr int kSharedFd = 3;
// Marks the shared page as a witness's (not some other descriptor 3 of a program
// that happens to be called kelvra-witness).
constexpr unsigned long kMagic = 0x6b656c7672615731UL;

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

bool refusedClone(int error) { return error == EPERM || error == ENOSYS || error == EINVAL; }

#ifndef KELVRA_NO_WITNESS
// Closes descriptors `from` to `to`; one by one on a kernel older than 5.9.
void closeRange(unsigned from, unsigned to) {
#ifdef SYS_close_range
  if (directCall(SYS_close_range, from, to, 0) == 0) return;
#endif
  for (unsigned fd = from; fd <= to && fd < 1024; ++fd) directCall(SYS_close, fd);
}
#endif

long nanosSince(const struct timespec& start) {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1'000'000'000L + (now.tv_nsec - start.tv_nsec);
}

}  // namespace

#ifndef KELVRA_NO_WITNESS
// Runs in the new process, on the fixed stack, in the launcher's memory or a copy of
// it: direct system calls only. It becomes a program of its own (this executable
// again, which a constructor below turns into a witness before anything else runs),
// so that `ps aux`, `pgrep -f` and `pkill -f 'kelvra-run ...'` see a command line of
// its own and not the launcher's. Where that exec fails, it is the witness right here.
int GroupSignalWitness::witnessMain(void* self) {
  auto* witness = static_cast<GroupSignalWitness*>(self);
  directCall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  // Its own name, so that `killall kelvra-run`, `pkill -x kelvra-run` or a kill of
  // what pgrep finds does not take it for the launcher: a signal sent to it and to the
  // launcher one by one would pass for one sent to the whole group.
  directCall(SYS_prctl, PR_SET_NAME, reinterpret_cast<long>(kWitnessName));
  if (directCall(SYS_getppid) != witness->parent_) directCall(SYS_exit, 0);
  // It started with a copy of the launcher's descriptor table (never a shared one:
  // this would close the launcher's own); holding none but the shared page, it keeps
  // no socket, lock or pipe open after the launcher has closed it, or died.
  if (int fd = witness->memfd_; fd >= 0) {
    if (fd == kSharedFd)
      directCall(SYS_fcntl, fd, F_SETFD, 0);
    else
      directCall(SYS_dup3, fd, kSharedFd, 0);
    closeRange(0, kSharedFd - 1);
    closeRange(kSharedFd + 1, ~0U);
    directCall(SYS_execve, reinterpret_cast<long>("/proc/self/exe"), reinterpret_cast<long>(witnessArgv),
               reinterpret_cast<long>(witnessEnvp));
  }
  closeRange(0, ~0U);
  // In a copy of our memory the command line can still be made its own: the name,
  // then zeros, over the launcher's arguments.
  if (witness->argEnd_ > witness->argStart_) {
    auto* area = reinterpret_cast<volatile char*>(witness->argStart_);
    size_t length = witness->argEnd_ - witness->argStart_;
    for (size_t i = 0; i < length; ++i) area[i] = i < sizeof kWitnessName ? kWitnessName[i] : '\0';
    area[length - 1] = '\0';
  }
  directCall(SYS_set_tid_address, reinterpret_cast<long>(&witness->alive_));
  witness->serve();
}

// Every signal is blocked on entry and stays so: signals only pile up here. The
// answer to a question (a signal number) is the number when it was pending, now taken
// off, and its negative when not. Direct system calls only (see witnessMain).
[[noreturn]] void GroupSignalWitness::serve() {
  for (;;) {
    int question = question_.load();
    if (question == 0) {
      directCall(SYS_futex, reinterpret_cast<long>(&question_), FUTEX_WAIT, 0, 0);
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
      int sender = sender_.load();
      if (taken == question && (sender < 0 || info.si_pid == sender)) answer = question;
    }
    question_.compare_exchange_strong(question, 0);
    answer_.store(answer);
    directCall(SYS_futex, reinterpret_cast<long>(&answer_), FUTEX_WAKE, 1);
  }
}

// The exec'd witness: this executable started as "kelvra-witness" with the shared
// page on descriptor 3, by a parent that is still the one that made the page. Runs
// before every other constructor, so the witness costs no more than the C library's
// start; anything else is an ordinary start of the program. The signals are still
// all blocked, as the exec left them, and what was pending is still pending.
void GroupSignalWitness::serveIfExecuted(int argc, char** argv) {
  if (argc != 1 || !argv || !argv[0] || std::strcmp(argv[0], kWitnessName) != 0) return;
  struct stat st {};
  if (::fstat(kSharedFd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < static_cast<off_t>(sizeof(GroupSignalWitness)))
    return;
  char link[64] = {};
  constexpr char kMemfdName[] = "/memfd:kelvra-witness";
  if (::readlink("/proc/self/fd/3", link, sizeof link - 1) < 0 ||
      std::strncmp(link, kMemfdName, sizeof kMemfdName - 1) != 0)
    return;
  void* page = ::mmap(nullptr, sizeof(GroupSignalWitness), PROT_READ | PROT_WRITE, MAP_SHARED, kSharedFd, 0);
  if (page == MAP_FAILED) return;
  auto* witness = static_cast<GroupSignalWitness*>(page);
  if (witness->magic_ != kMagic) {
    ::munmap(page, sizeof(GroupSignalWitness));
    return;
  }
  ::close(kSharedFd);
  ::prctl(PR_SET_NAME, kWitnessName);
  // Cleared by the kernel when this process ends, whatever ends it.
  ::syscall(SYS_set_tid_address, &witness->alive_);
  if (::getppid() != witness->parent_) ::_exit(0);
  witness->serve();
}

namespace {
// glibc calls constructors with the program's arguments.
__attribute__((constructor(101))) void becomeWitnessIfStartedAsOne(int argc, char** argv, char**) {
  GroupSignalWitness::serveIfExecuted(argc, argv);
}
}  // namespace
#endif

void GroupSignalWitness::release(pid_t pid, void* page, int waitFlags) {
  pid_t reaped;
  while ((reaped = ::waitpid(pid, nullptr, __WALL | waitFlags)) < 0 && errno == EINTR) {
  }
  if (reaped == 0) {
    unreapedPid = pid;
    unreapedPage = page;
    return;
  }
  auto* shared = static_cast<GroupSignalWitness*>(page);
  shared->pid_ = 0;
  shared->~GroupSignalWitness();
  ::munmap(page, sizeof(GroupSignalWitness));
  stackTaken.store(false);
}

bool GroupSignalWitness::start() {
#ifdef KELVRA_NO_WITNESS
  return false;
#else
  if (pid_ > 0) return true;
  if (unreapedPid > 0) {
    pid_t pid = std::exchange(unreapedPid, 0);
    release(pid, std::exchange(unreapedPage, nullptr), 0);
  }
  if (stackTaken.exchange(true)) return false;
  // The page we ask the witness through: a memory file it can map again after its
  // exec, or, where none can be made, an anonymous shared page (the witness then stays
  // in our memory).
  size_t size = sizeof(GroupSignalWitness);
  int fd = static_cast<int>(::syscall(SYS_memfd_create, kWitnessName, MFD_CLOEXEC));
  if (fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ::close(fd);
    fd = -1;
  }
  void* page = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | (fd < 0 ? MAP_ANONYMOUS : 0), fd, 0);
  if (page == MAP_FAILED) {
    if (fd >= 0) ::close(fd);
    stackTaken.store(false);
    return false;
  }
  auto* shared = new (page) GroupSignalWitness();
  shared->magic_ = kMagic;
  shared->parent_ = ::getpid();
  shared->memfd_ = fd;
  shared->alive_.store(1);
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  // Sharing our memory until its exec, so nothing is copied. No exit signal: it is
  // reaped by pid alone.
  pid_t pid = ::clone(witnessMain, witnessStack + sizeof witnessStack, CLONE_VM, shared);
  if (pid < 0 && refusedClone(errno)) {
    // Some sandboxes refuse a clone that shares memory without being a thread: a copy
    // then, which can overwrite its command line should the exec fail too.
    if (!commandLineArea(shared->argStart_, shared->argEnd_)) shared->argStart_ = shared->argEnd_ = 0;
    pid = ::clone(witnessMain, witnessStack + sizeof witnessStack, SIGCHLD, shared);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The witness has its own copy of our descriptor table by now.
  if (fd >= 0) ::close(fd);
  if (pid < 0) {
    shared->~GroupSignalWitness();
    ::munmap(page, size);
    stackTaken.store(false);
    return false;
  }
  shared->pid_ = pid;
  shared_ = shared;
  pid_ = pid;
  return true;
#endif
}

GroupSignalWitness::~GroupSignalWitness() {
  if (pid_ <= 0 || shared_ == this) return;
  ::kill(pid_, SIGKILL);
  release(pid_, shared_, WNOHANG);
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
