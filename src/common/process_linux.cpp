#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/process.h"

// A pidfd turns readable when its process ends; without one (Linux before 5.3) the
// end cannot be waited for with a time limit.
bool childEndsWithin(pid_t pid, std::chrono::milliseconds grace) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  pollfd watch{fd, POLLIN, 0};
  bool ended = ::poll(&watch, 1, static_cast<int>(grace.count())) == 1;
  ::close(fd);
  return ended;
}
