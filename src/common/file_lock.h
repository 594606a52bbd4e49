#pragma once
// An exclusive advisory lock on a file (flock), released when the object goes away
// or the process dies, so a killed launcher never leaves a stale lock behind.
#include <string>

#include "common/fs.h"
#include "common/result.h"

class FileLock {
public:
  FileLock() = default;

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
  FileDescriptor fd_{-1};
};
