#include <sys/auxv.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "common/dirs.h"

std::string executablePath() {
  // The path exec was given, with every link in it resolved, names the same file as
  // /proc/self/exe. Reading that link instead would make the kernel build this
  // process's /proc entries first (and drop them at exit), which costs a new process
  // several times what resolving the path does.
  if (const auto* given = reinterpret_cast<const char*>(::getauxval(AT_EXECFN))) {
    char resolved[PATH_MAX];
    if (::realpath(given, resolved)) return resolved;
  }
  // readlink directly: std::filesystem::read_symlink would lstat the link first.
  std::string path(256, '\0');
  while (true) {
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return "";
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);  // perhaps cut short: try again with more room
  }
}
