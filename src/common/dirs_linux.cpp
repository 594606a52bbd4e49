#include <unistd.h>

#include "common/dirs.h"

std::string executablePath() {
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
