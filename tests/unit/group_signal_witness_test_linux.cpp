#include "common/group_signal_witness.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

enum class Target { Process, Group };

struct Send {
  Target target;
  int signalNumber;
};

struct Question {
  int signalNumber;
  bool heard;
};

struct Case {
  std::string name;
  std::vector<Send> sends;
  std::vector<Question> questions;
};

// Runs one case in a process that leads a process group of its own, so that a signal
// to "the whole group" reaches the case and its witness and nothing else. The stop
// signals are blocked there and left pending. Returns 0 when every answer was as
// expected, else the number of the first wrong one (or 100 when the witness did not
// start).
int runInOwnGroup(const Case& c) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    GroupSignalWitness witness;
    if (!witness.start()) _exit(100);
    for (const Send& s : c.sends) kill(s.target == Target::Group ? 0 : getpid(), s.signalNumber);
    for (size_t i = 0; i < c.questions.size(); ++i)
      if (witness.heardToo(c.questions[i].signalNumber) != c.questions[i].heard) _exit(static_cast<int>(i + 1));
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST(GroupSignalWitness, HearsWhatWentToTheWholeGroupOnce) {
  const std::vector<Case> cases = {
      {"sent to the process alone", {{Target::Process, SIGTERM}}, {{SIGTERM, false}}},
      {"sent to the group, then asked again", {{Target::Group, SIGTERM}}, {{SIGTERM, true}, {SIGTERM, false}}},
      {"another signal went to the group", {{Target::Group, SIGINT}}, {{SIGTERM, false}, {SIGINT, true}}},
      {"alone after a group signal was taken",
       {{Target::Group, SIGINT}},
       {{SIGINT, true}, {SIGINT, false}, {SIGTERM, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runInOwnGroup(c), 0) << "0: all answers right, n: answer n wrong, 100: no witness";
  }
}

// The witness holds none of the launcher's descriptors (a relay socket or a lock it
// kept open would outlive the launcher's own close), and does not outlive its owner:
// ended with it, reaped at once or by the next start, so zombies never pile up.
TEST(GroupSignalWitness, HoldsNoDescriptorAndLeavesNoProcessBehind) {
  pid_t witnessPid = 0;
  {
    GroupSignalWitness witness;
    ASSERT_TRUE(witness.start());
    witnessPid = witness.pidForTesting();
    ASSERT_GT(witnessPid, 0);
    auto fds = std::filesystem::path("/proc") / std::to_string(witnessPid) / "fd";
    bool none = false;
    for (int i = 0; i < 400 && !none; ++i) {
      none = std::filesystem::is_empty(fds);
      if (!none) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(none) << "the witness still holds descriptors";
  }
  EXPECT_TRUE(endedWithin(witnessPid, std::chrono::seconds(2))) << "the witness runs on after its owner";
  for (int i = 0; i < 3; ++i) {
    GroupSignalWitness next;
    ASSERT_TRUE(next.start());
    EXPECT_NE(::kill(witnessPid, 0), 0) << "the earlier witness was not reaped";
    witnessPid = next.pidForTesting();
  }
}

// `ps aux`, `pgrep -f` and `pkill -f` read the command line, not the name: the
// witness's must be its own, or `pkill -f 'kelvra-run ...'` takes it for the launcher.
TEST(GroupSignalWitness, ShowsACommandLineOfItsOwn) {
  auto commandLine = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.substr(0, text.find_last_not_of('\0') + 1);
  };
  std::string ours = commandLine(getpid());
  ASSERT_FALSE(ours.empty());
  GroupSignalWitness witness;
  ASSERT_TRUE(witness.start());
  pid_t pid = witness.pidForTesting();
  // Under qemu-user every process the host sees is the emulator, whose command line
  // the guest cannot change.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (exe.filename().string().rfind("qemu-", 0) == 0) GTEST_SKIP() << "runs under " << exe;
  std::string theirs;
  for (int i = 0; i < 400 && theirs != "kelvra-witness"; ++i) {
    theirs = commandLine(pid);
    if (theirs != "kelvra-witness") std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(theirs, "kelvra-witness");
  EXPECT_EQ(commandLine(getpid()), ours) << "the launcher's own command line changed";
}

}  // namespace
