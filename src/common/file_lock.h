#pragma once
// An exclusive advisory lock on a file (flock), released when the object goes away
// or the process dies, so a killed launcher never leaves a stale lock behind.
#include <string>

#include "common/result.h"

class FileLock {
public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

  // Takes the lock, calling `onWait` once if another process holds it first.
  template <class OnWait>
  static Result<FileLock> acquire(const std::string& path, OnWait onWait) {
    auto lock = open(path);
    if (!lock) return lock;
    if (!lock->tryLock()) {
      onWait();
      if (auto held = lock->lockBlocking(path); !held) return tl::unexpected(held.error());
    }
    return lock;
  }

private:
  static Result<FileLock> open(const std::string& path);
  bool tryLock();
  Result<> lockBlocking(const std::string& path);
  int fd_ = -1;
};
