#include "browser/autostart.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <memory>

#include "browser/paths.h"
#include "browser/process_identity.h"
#include "browser/serve.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/standard_streams.h"
#include "common/text.h"

namespace {

constexpr auto kAutoStartReadyTimeout = std::chrono::seconds(10);
constexpr std::string_view kPidPrefix = ".autostart-";
constexpr std::string_view kPidSuffix = ".pid";

bool isPidFileName(std::string_view name) {
  if (!startsWith(name, kPidPrefix) || !endsWith(name, kPidSuffix)) return false;
  std::string_view digits = name.substr(kPidPrefix.size());
  digits.remove_suffix(kPidSuffix.size());
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

// A positive decimal process id, white space around it allowed; 0 otherwise.
pid_t parsePid(std::string_view text) {
  auto value = parseDecimal(trimView(text));
  return value && *value >= 1 && *value <= INT_MAX ? static_cast<pid_t>(*value) : 0;
}

// The paths of the autostart pid files in the browser directory.
std::vector<std::string> pidFiles() {
  std::string dir = browserDir();
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::vector<std::string> paths;
  std::unique_ptr<DIR, CloseDir> listing(::opendir(dir.c_str()));
  if (!listing) return paths;
  while (dirent* entry = ::readdir(listing.get()))
    if (isPidFileName(entry->d_name)) paths.push_back(joinPath(dir, entry->d_name));
  return paths;
}

// Kills the process a stale pid file names, if it still runs `binary`, and removes
// the file. A file whose lock is held belongs to a live launcher and is left alone.
void reapPidFile(const std::string& path, const std::string& binary) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  // Another reaper may have removed this file (and a new one taken its name)
  // between our open and our lock.
  struct stat opened {}, named {};
  if (::fstat(fd.get(), &opened) != 0 || ::lstat(path.c_str(), &named) != 0 ||
      opened.st_ino != named.st_ino || opened.st_dev != named.st_dev)
    return;
  char buf[64];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  pid_t pid = n > 0 ? parsePid(std::string_view(buf, static_cast<size_t>(n))) : 0;
  if (pid > 0 && !binary.empty() && runsExecutable(pid, binary)) ::kill(pid, SIGKILL);
  ::unlink(path.c_str());
}

// The pid file of a running autostarted browser, locked while this object lives.
// Written under a temporary name and renamed once locked, so no reaper ever sees it
// unlocked.
class PidFile {
public:
  static std::unique_ptr<PidFile> write(pid_t browser) {
    std::string path = browserAutoStartPidPath(browser);
    std::string temp = path + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    auto file = std::unique_ptr<PidFile>(new PidFile(path, fd));
    std::string text = std::to_string(browser) + "\n";
    if (::flock(fd, LOCK_EX) != 0 || ::fchmod(fd, 0644) != 0 ||
        !writeAll(fd, text.data(), text.size(), temp) || ::rename(temp.c_str(), path.c_str()) != 0) {
      ::unlink(temp.c_str());
      file->path_.clear();
    }
    return file;
  }
  ~PidFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
    ::close(fd_);  // releases the lock, after the file is gone
  }
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;

private:
  PidFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

// Ends the browser: SIGKILL, reap, then the pid file goes.
struct RunningBrowser {
  pid_t pid;
  std::unique_ptr<PidFile> pidFile;

  void stop() {
    if (pid <= 0) return;  // once only: a reaped id may belong to someone else next
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = 0;
    pidFile.reset();
  }
};

bool autoStartWanted(const std::vector<std::string>& args) {
  if (!headlessActive(args)) return false;
  if (!getEnv("KELVRA_BROWSER_PORT").empty()) return false;
  std::string mode = getEnv("KELVRA_BROWSER_MODE");
  return mode.empty() || mode == "cdp";
}

}  // namespace

bool headlessActive(const std::vector<std::string>& args) {
  std::string headless = getEnv("KELVRA_BROWSER_HEADLESS");
  if (!headless.empty()) return isTruthy(headless);
  for (const auto& arg : args)
    if (arg == "--no-headless") return false;
  return true;
}

std::string browserAutoStartPidPath(pid_t browser) {
  return joinPath(browserDir(), std::string(kPidPrefix) + std::to_string(browser) + std::string(kPidSuffix));
}

void reapStaleBrowser() {
  auto binary = installedBrowserBinary();
  for (const auto& path : pidFiles()) reapPidFile(path, binary ? *binary : "");
}

std::vector<pid_t> browsersInUse() {
  std::vector<pid_t> inUse;
  for (const auto& path : pidFiles()) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0 || ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) continue;
    char buf[64];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (pid_t pid = n > 0 ? parsePid(std::string_view(buf, static_cast<size_t>(n))) : 0; pid > 0)
      inUse.push_back(pid);
  }
  return inUse;
}

browserAutoStart browserAutoStartEnv(const std::vector<std::string>& args,
                                     const SignalContext* ctx) {
  if (!autoStartWanted(args)) return {};
  auto exe = installedBrowserBinary();
  if (!exe) return {};
  reapStaleBrowser();
  auto port = freePort();
  if (!port) return {};
  auto pid = startProcess(*exe, browserServeArgs("127.0.0.1", *port), ChildStreams::Detached);
  if (!pid) return {};
  auto browser = std::make_shared<RunningBrowser>(RunningBrowser{*pid, PidFile::write(*pid)});
  if (!waitForCDP("127.0.0.1", *port, kAutoStartReadyTimeout, ctx, *pid)) {
    browser->stop();
    return {};
  }
  std::printf("browser: started Lightpanda on 127.0.0.1:%d (headless)\n", *port);
  flushStandardOutput();
  return {{"KELVRA_BROWSER_HOST=127.0.0.1", "KELVRA_BROWSER_PORT=" + std::to_string(*port)},
          [browser] { browser->stop(); }};
}
