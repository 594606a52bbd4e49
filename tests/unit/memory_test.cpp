#include "common/memory.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "common/dirs.h"

namespace {

// Written at run time, so the page holding it is a private copy, not the file's.
int relocatedValue = 1;

// Resident kB of this executable's mappings, read-only ones or writable ones.
long residentKb(bool writable) {
  std::ifstream smaps("/proc/self/smaps");
  std::string exe = executablePath(), line;
  bool counting = false;
  long total = 0;
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string first, perms, offset, device, inode, path;
    fields >> first;
    if (first.find('-') != std::string::npos && first.back() != ':') {
      fields >> perms >> offset >> device >> inode >> path;
      counting = path == exe && (perms[1] == 'w') == writable;
    } else if (counting && first == "Rss:") {
      long kb = 0;
      fields >> kb;
      total += kb;
    }
  }
  return total;
}

}  // namespace

TEST(Memory, CodePagesLeaveTheResidentSetAndDataStays) {
  relocatedValue = 42;
  long codeBefore = residentKb(false);
  long dataBefore = residentKb(true);
  releaseCodePages();
  long codeAfter = residentKb(false);
  EXPECT_LT(codeAfter, codeBefore / 2) << "before " << codeBefore << " kB";
  EXPECT_EQ(residentKb(true), dataBefore) << "writable data must stay resident";
  EXPECT_EQ(relocatedValue, 42);
  // The code still runs: what it needs comes back from the page cache.
  releaseFreeMemory();
  EXPECT_EQ(std::to_string(relocatedValue), "42");
}

namespace {

// Starts `seconds` of sleep in a child (0: a child that ends at once).
pid_t startSleeper(const char* seconds) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", seconds, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

}  // namespace

TEST(Memory, CodePagesStayForAChildThatEndsWithinTheGraceAndGoForOneThatStays) {
  struct Case {
    const char* sleepSeconds;
    std::chrono::milliseconds grace;
    bool released;
  } cases[] = {{"0", std::chrono::milliseconds(5000), false}, {"5", std::chrono::milliseconds(200), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sleepSeconds);
    pid_t child = startSleeper(c.sleepSeconds);
    ASSERT_GT(child, 0);
    long codeBefore = residentKb(false);
    auto start = std::chrono::steady_clock::now();
    releaseCodePagesUnlessEndsWithin(child, c.grace);
    auto waited = std::chrono::steady_clock::now() - start;
    long codeAfter = residentKb(false);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_LT(waited, std::chrono::milliseconds(4000)) << "the wait ends with the child, not the grace";
    if (c.released)
      EXPECT_LT(codeAfter, codeBefore) << "before " << codeBefore << " kB";
    else
      EXPECT_GE(codeAfter, codeBefore) << "before " << codeBefore << " kB";
  }
}
