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
