#include "browser/process_identity.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs.h"

namespace {

// The path the kernel names for the process's executable, " (deleted)" and all.
std::string executableText(pid_t pid) {
  char text[PATH_MAX];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), text, sizeof text);
  return n > 0 && static_cast<size_t>(n) < sizeof text ? std::string(text, static_cast<size_t>(n)) : "";
}

// `executable` as the kernel writes it: its directory resolved, its name kept.
std::string canonical(const std::string& executable) {
  char dir[PATH_MAX];
  if (!::realpath(dirName(executable).c_str(), dir)) return executable;
  return joinPath(dir, baseName(executable));
}

}  // namespace

bool runsExecutable(pid_t pid, const std::string& executable) {
  // stat() follows /proc/<pid>/exe to the file the process was started from, even
  // when that file has been deleted or renamed since.
  struct stat running {}, installed {};
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  if (::stat(link.c_str(), &running) != 0) return false;
  if (::stat(executable.c_str(), &installed) == 0 && running.st_dev == installed.st_dev &&
      running.st_ino == installed.st_ino)
    return true;
  // A browser started from an earlier install that a reinstall (or an uninstall)
  // has replaced since: its file is gone from the name, which the kernel marks.
  return executableText(pid) == canonical(executable) + " (deleted)";
}
