// Starting children and the group-signal witness where the kernel refuses a clone
// that shares our memory without being a thread, as some sandboxes' system call
// filters do (and qemu-user always does). A filter of our own makes that refusal here.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/group_signal_witness.h"
#include "common/process.h"
#include "support/test_support.h"

namespace {

#if defined(__x86_64__)
constexpr unsigned thisArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned thisArch = AUDIT_ARCH_AARCH64;
#endif

constexpr int cannotFilter = 77;
constexpr const char* noFilter =
    "no system call filter can be set here (qemu-user takes none; under it every start "
    "takes the fallback anyway, which the other process and witness tests cover)";

// clone with CLONE_VM but without CLONE_THREAD fails with EPERM; clone3 with ENOSYS,
// so that the C library's threads and forks take the clone this filter judges.
bool refuseSharedMemoryClones() {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, thisArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // The flags are clone's first argument; their low half holds both bits.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, CLONE_VM | CLONE_THREAD),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, CLONE_VM, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Runs `body` in a child process under that filter, leading a process group of its
// own; returns what it found wrong (empty when nothing), or skips the test where no
// filter can be set (qemu-user takes none: it would apply to its own calls).
std::string underRefusingFilter(const std::function<std::string()>& body) {
  int report[2];
  if (::pipe(report) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::setpgid(0, 0);
    if (!refuseSharedMemoryClones()) ::_exit(cannotFilter);
    std::string wrong = body();
    (void)!::write(report[1], wrong.data(), wrong.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string wrong;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) wrong.append(buffer, n);
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == cannotFilter) return "skip";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) wrong += " (the child ended abnormally)";
  return wrong;
}

std::string expectEqual(const std::string& what, const std::string& got, const std::string& want) {
  return got == want ? "" : what + ": got \"" + got + "\", want \"" + want + "\"\n";
}

TEST(RefusedClone, ChildrenStartAndReportTheirStartFailures) {
  TempDir dir;
  std::string notExecutable = dir / "not-executable";
  writeExecutable(notExecutable, "#!/bin/sh\nexit 0\n", 0644);
  std::string wrong = underRefusingFilter([&] {
    std::string wrong;
    struct Case {
      std::string exe;
      std::vector<std::string> args;
      int status;
      std::string error;
    };
    const Case cases[] = {
        {"/bin/sh", {"-c", "exit 3"}, 3, ""},
        {dir / "missing", {}, 1, "fork/exec " + dir / "missing" + ": No such file or directory"},
        {notExecutable, {}, 1, "fork/exec " + notExecutable + ": Permission denied"},
    };
    for (const Case& c : cases) {
      RunOutcome outcome = runPython(nullptr, c.exe, c.args, {});
      wrong += expectEqual(c.exe + " status", std::to_string(outcome.status), std::to_string(c.status));
      wrong += expectEqual(c.exe + " error", outcome.error, c.error);
    }
    CombinedOutput both = captureCombined("/bin/sh", {"-c", "echo out; echo err >&2; exit 2"});
    wrong += expectEqual("captured output", both.output, "out\nerr\n");
    wrong += expectEqual("captured status", both.status ? "" : both.status.error().message, "exit status 2");
    auto detached = startProcess("/bin/sh", {"-c", "exit 4"}, ChildStreams::Detached);
    if (!detached) return wrong + "detached start: " + detached.error().message + "\n";
    wrong += expectEqual("detached group", std::to_string(::getpgid(*detached)), std::to_string(*detached));
    wrong += expectEqual("detached status", std::to_string(waitProcess(nullptr, *detached).status), "4");
    return wrong;
  });
  if (wrong == "skip") GTEST_SKIP() << noFilter;
  EXPECT_EQ(wrong, "");
}

TEST(RefusedClone, TheWitnessStillTellsAGroupSignalFromOneSentToUsAlone) {
  std::string wrong = underRefusingFilter([] {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &stop, nullptr);
    pid_t witnessPid = 0;
    std::string wrong;
    {
      GroupSignalWitness witness;
      if (!witness.start()) return std::string("the witness did not start");
      witnessPid = witness.pidForTesting();
      ::kill(0, SIGTERM);
      ::kill(::getpid(), SIGINT);
      if (!witness.heardToo(SIGTERM)) wrong += "a group SIGTERM went unheard\n";
      if (witness.heardToo(SIGTERM)) wrong += "a group SIGTERM was heard twice\n";
      if (witness.heardToo(SIGINT)) wrong += "a SIGINT to us alone was heard\n";
    }
    if (!endedWithin(witnessPid, std::chrono::seconds(2))) wrong += "the witness outlived its owner\n";
    return wrong;
  });
  if (wrong == "skip") GTEST_SKIP() << noFilter;
  EXPECT_EQ(wrong, "");
}

}  // namespace
