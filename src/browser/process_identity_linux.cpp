#include "browser/process_identity.h"

#include <sys/stat.h>

bool runsExecutable(pid_t pid, const std::string& executable) {
  // stat() follows /proc/<pid>/exe to the file the process was started from, even
  // when that file has been deleted or renamed since.
  struct stat running {}, installed {};
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  if (::stat(link.c_str(), &running) != 0 || ::stat(executable.c_str(), &installed) != 0)
    return false;
  return running.st_dev == installed.st_dev && running.st_ino == installed.st_ino;
}
