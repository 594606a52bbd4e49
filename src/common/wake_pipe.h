#pragma once
// A pipe that wakes a thread blocked in poll(): wake() makes the read end readable
// for good (nothing ever drains it), and is safe to call from a signal handler.
#include <chrono>
#include <initializer_list>

class WakePipe {
public:
  WakePipe();  // close-on-exec, non-blocking; readFd() is -1 when no pipe could be made
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  int readFd() const { return fds_[0]; }
  void wake() const noexcept;

private:
  int fds_[2] = {-1, -1};
};

// Blocks until one of `fds` is readable (true) or `timeout` has passed (false).
// Negative descriptors are skipped; with none left it just sleeps.
bool waitReadable(std::initializer_list<int> fds, std::chrono::milliseconds timeout);

// A timeout that means "until woken".
inline constexpr std::chrono::milliseconds kForever{-1};
