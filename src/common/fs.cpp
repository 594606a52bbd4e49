#include "common/fs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace stdfs = std::filesystem;

namespace {

// True when cleaning leaves `p` as it is: no empty, "." or ".." element, no slash
// at the end. Most paths the launcher builds are, and need no rebuilding.
bool alreadyClean(std::string_view p) {
  if (p == "/") return true;
  if (p.empty() || p.back() == '/') return false;
  for (size_t i = p.front() == '/' ? 1 : 0; i <= p.size();) {
    size_t j = std::min(p.find('/', i), p.size());
    std::string_view elem = p.substr(i, j - i);
    if (elem.empty() || elem == "." || elem == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string cleanPath(std::string_view p) {
  if (alreadyClean(p)) return std::string(p);
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return cleanPath(s);
}

std::string dirName(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(p.substr(0, slash + 1));
}

std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos || p == "/" ? p : p.substr(slash + 1));
}

bool pathExists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

bool isNonDirectory(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

int64_t fileSize(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_size;
}

// Each missing element gets 0755 less the umask: under "umask 000" a directory of
// ours must still not be writable by other users, who could plant code in it.
Result<> makeDirs(const std::string& path) {
  const std::string p = cleanPath(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", p, std::make_error_code(std::errc::not_a_directory));
  }
  if (std::string parent = dirName(p); parent != p) {
    if (auto made = makeDirs(parent); !made) return made;
  }
  if (::mkdir(p.c_str(), 0755) == 0) return {};
  // Another process may have made it in the meantime.
  if (errno == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return pathError("mkdir", p, lastError());
}

Result<> writeAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return pathError("write", path, lastError());
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Result<> readChunks(int fd, char* buf, size_t size, const std::string& path,
                    const std::function<void(const char* data, size_t n)>& sink) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return path.empty() ? fail("read: " + lastError().message(), lastError())
                                   : pathError("read", path, lastError());
    if (n == 0) return {};
    sink(buf, static_cast<size_t>(n));
  }
}

Result<> writeFile(const std::string& p, std::string_view data, unsigned mode) {
  FileDescriptor fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return pathError("open", p, lastError());
  if (auto written = writeAll(fd.get(), data.data(), data.size(), p); !written) return written;
  if (::close(fd.release()) != 0) return pathError("close", p, lastError());
  return {};
}

namespace {

// Creates a file of a name no one else uses beside `p` ("<p>.<pid>.<n>.tmp").
Result<std::pair<int, std::string>> createTemporarySibling(const std::string& p, unsigned mode) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string tmp = p + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair{fd, tmp};
    if (errno != EEXIST) return pathError("open", tmp, lastError());
  }
  return pathError("open", p + ".*.tmp", std::make_error_code(std::errc::file_exists));
}

}  // namespace

namespace {

// Writes `data` into a new temporary sibling of `p` and hands it to `publish`, which
// moves it into place; the sibling goes whatever happens.
Result<> writeThroughSibling(const std::string& p, std::string_view data, unsigned mode, bool sync,
                             bool exactMode, int (*publish)(const char* tmp, const char* p)) {
  auto created = createTemporarySibling(p, mode);
  if (!created) return tl::unexpected(created.error());
  auto [fd, tmp] = *created;
  FileDescriptor file(fd);
  Result<> done;
  if (exactMode && ::fchmod(file.get(), mode) != 0) done = pathError("chmod", tmp, lastError());
  if (done) done = writeAll(file.get(), data.data(), data.size(), tmp);
  if (done && sync && ::fsync(file.get()) != 0) done = pathError("fsync", tmp, lastError());
  if (done && ::close(file.release()) != 0) done = pathError("close", tmp, lastError());
  if (done && publish(tmp.c_str(), p.c_str()) != 0)
    done = publish == ::link ? pathError("create", p, lastError()) : pathError("rename", tmp, lastError());
  // After a link (published or not) the sibling is a second name to remove; after a
  // rename it is gone and the unlink fails harmlessly.
  ::unlink(tmp.c_str());
  return done;
}

}  // namespace

Result<> replaceFile(const std::string& p, std::string_view data, unsigned mode, bool sync, bool exactMode) {
  return writeThroughSibling(p, data, mode, sync, exactMode, ::rename);
}

Result<> createFileExclusively(const std::string& p, std::string_view data, unsigned mode, bool sync) {
  // link() fails when the name exists, so of several creators exactly one wins.
  return writeThroughSibling(p, data, mode, sync, false, ::link);
}

void removeStaleTemporarySiblings(const std::string& p) {
  std::string dir = dirName(p), prefix = baseName(p) + ".";
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return;
  while (const dirent* entry = ::readdir(d.get())) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    std::string_view rest = name.substr(prefix.size());
    long pid = std::atol(std::string(rest.substr(0, rest.find('.'))).c_str());
    // A live process may be about to rename its sibling; one that is gone never will.
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      ::unlink(joinPath(dir, name).c_str());
  }
}

Result<std::string> readFile(const std::string& p) {
  FileDescriptor fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return pathError("open", p, lastError());
  return readAll(fd.get(), p);
}

std::string readFileOrEmpty(const std::string& p) {
  FileDescriptor fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return "";
  auto text = readAll(fd.get(), p);
  return text ? *text : "";
}

Result<std::string> readAll(int fd, const std::string& path) {
  std::string out;
  char buf[65536];
  auto read = readChunks(fd, buf, sizeof buf, path, [&](const char* data, size_t n) { out.append(data, n); });
  if (!read) return tl::unexpected(read.error());
  return out;
}

Result<> removeFile(const std::string& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT)
    return pathError("remove", p, lastError());
  return {};
}

Result<> removeAll(const std::string& p) {
  std::error_code ec;
  stdfs::remove_all(p, ec);
  if (ec) return pathError("remove", p, ec);
  return {};
}
