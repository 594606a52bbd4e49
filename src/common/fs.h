#pragma once
// File-system helpers with errors as values.
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

// Lexical clean like Go's path.Clean: no doubled separators, no "." elements,
// ".." resolved where possible, no trailing separator; "" becomes ".".
std::string cleanPath(std::string_view p);
// Joins and cleans; empty elements are ignored.
std::string joinPath(std::string_view a, std::string_view b);
template <class... Rest>
std::string joinPath(std::string_view a, std::string_view b, Rest... rest) {
  return joinPath(joinPath(a, b), rest...);
}
std::string dirName(std::string_view p);
std::string baseName(std::string_view p);

// lstat-level existence: any kind of entry counts.
bool pathExists(const std::string& p);
// True for an entry that exists and is not a directory (follows symbolic links).
bool isNonDirectory(const std::string& p);

// The size of a file (following links), or -1 when it cannot be stat'ed.
int64_t fileSize(const std::string& p);

// Creates the directory and its parents, each with mode 0755 (the umask can take
// bits away, never add them); directories that exist keep their mode.
Result<> makeDirs(const std::string& p);
// Writes all `n` bytes to `fd`, retrying short and interrupted writes.
Result<> writeAll(int fd, const char* data, size_t n, const std::string& path);
// Reads `fd` to its end through `buf` (`size` bytes), handing each chunk to `sink`;
// retries interrupted reads. `path` names the file in an error.
Result<> readChunks(int fd, char* buf, size_t size, const std::string& path,
                    const std::function<void(const char* data, size_t n)>& sink);
// Writes the whole file, replacing earlier content; `mode` applies to a new file.
Result<> writeFile(const std::string& p, std::string_view data, unsigned mode = 0644);
// Like writeFile, but through a new temporary sibling renamed over `p`: a concurrent
// reader sees the old content or the new, never part of it. The file gets `mode`
// (less the umask) even when it replaces one with other bits. With `sync` the data
// reaches the disk before the rename, so that not even a crash of the machine leaves
// `p` empty or half written. With `exactMode` the umask takes nothing away.
Result<> replaceFile(const std::string& p, std::string_view data, unsigned mode = 0644, bool sync = false,
                     bool exactMode = false);
// Like replaceFile, but only when `p` does not exist yet: of several processes that
// create it at once, exactly one succeeds and the others get an error whose code is
// EEXIST. Readers never see the file partly written.
Result<> createFileExclusively(const std::string& p, std::string_view data, unsigned mode = 0644,
                               bool sync = false);
// The temporary siblings ("<p>.<pid>.<n>.tmp") left behind by processes that no longer
// run, killed between creating one and renaming it, are removed.
void removeStaleTemporarySiblings(const std::string& p);
Result<std::string> readFile(const std::string& p);
// The file's contents, or "" when it cannot be read: for optional files, whose
// absence is the common case and needs no error text.
std::string readFileOrEmpty(const std::string& p);
// Reads `fd` to its end; `path` names it in errors.
Result<std::string> readAll(int fd, const std::string& path);
// Removes a file; a missing file counts as success.
Result<> removeFile(const std::string& p);
// Removes a whole tree; a missing tree counts as success.
Result<> removeAll(const std::string& p);

// An owned file descriptor, closed when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closing can report a failed delayed write, so callers that wrote check it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};
