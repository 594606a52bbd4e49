/*
 * Turns a byte written to a pipe into a wake-up for threads blocked in poll(), and waits on
 * several descriptors against a single steady-clock deadline.
 */
#include "common/wake_pipe.h"

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

WakePipe::~WakePipe() {
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
}

void WakePipe::wake() const noexcept {
  if (fds_[1] < 0) return;
  char byte = 1;
  // A full pipe is readable already; write() is async-signal-safe.
  [[maybe_unused]] ssize_t n = ::write(fds_[1], &byte, 1);
}

bool waitReadable(std::initializer_list<int> fds, std::chrono::milliseconds timeout) {
  std::vector<pollfd> polled;
  for (int fd : fds)
    if (fd >= 0) polled.push_back({fd, POLLIN, 0});
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int wait = -1;
    if (timeout >= std::chrono::milliseconds::zero()) {
      // Rounded up, since a remainder such as 0.4 ms cut to 0 would make poll() return at once and
      // spin until the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), 1 << 30)));
    }
    int n = ::poll(polled.data(), polled.size(), wait);
    if (n > 0) return true;
    if (n == 0 && wait >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
    // An interrupted poll() goes round again with the time left recomputed, so signals don't
    // stretch the wait.
    if (n < 0 && errno != EINTR) return false;
  }
}
