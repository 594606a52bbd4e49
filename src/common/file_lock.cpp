/*
 * Thin wrappers over flock, whose lock lasts as long as the descriptor stays open.
 */
#include "common/file_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

Result<FileLock> FileLock::open(const std::string& path) {
  FileLock lock;
  lock.fd_ = FileDescriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (lock.fd_.get() < 0) return pathError("open", path, lastError());
  return lock;
}

bool FileLock::tryLock() { return ::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0; }

Result<> FileLock::lockBlocking(const std::string& path) {
  // A signal can interrupt the wait with EINTR, which restarts it; other errors are returned.
  while (::flock(fd_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return pathError("lock", path, lastError());
  }
  return {};
}
