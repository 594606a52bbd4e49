#include "common/file_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileLock> FileLock::open(const std::string& path) {
  FileLock lock;
  lock.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock.fd_ < 0) return pathError("open", path, {errno, std::generic_category()});
  return lock;
}

bool FileLock::tryLock() { return ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }

Result<> FileLock::lockBlocking(const std::string& path) {
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return pathError("lock", path, {errno, std::generic_category()});
  }
  return {};
}
