#include "browser/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "browser/autostart.h"
#include "browser/paths.h"
#include "browser/zip.h"
#include "common/dirs.h"
#include "common/download.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/signal_context.h"
#include "common/standard_streams.h"
#include "common/text.h"
#include "common/url.h"

namespace {

void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  flushStandardOutput();
}

// The download in progress: a fresh ".download-XXXXXX" in the browser directory,
// mode 0600, removed when this goes out of scope whatever happened.
class TempDownload {
public:
  static Result<TempDownload> create(const std::string& dir) {
    std::string path = joinPath(dir, ".download-XXXXXX");
    int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return pathError("create", path, lastError());
    return TempDownload(std::move(path), fd);
  }
  TempDownload(TempDownload&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
    other.path_.clear();
  }
  TempDownload& operator=(TempDownload&&) = delete;
  ~TempDownload() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) (void)removeFile(path_);
  }
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // Closing can report a failed delayed write, so the download checks it.
  Result<> close() {
    if (::close(std::exchange(fd_, -1)) != 0) return pathError("close", path_, lastError());
    return {};
  }

private:
  TempDownload(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

// Moves the verified download (or what it unpacks to) into place. A rename replaces
// the old executable in one step, so there is never a moment without one.
Result<> placeExecutable(const std::string& download, const std::string& dir,
                         const browserSpec& spec) {
  if (spec.Archive) return extractBrowserZip(download, dir, spec.Binary);
  std::string exe = joinPath(dir, spec.Binary);
  struct stat st {};
  if (::lstat(exe.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) (void)removeAll(exe);
  // Runnable before it takes the name: another install's check, an autostart or a
  // serve may run it the moment it is there.
  if (::chmod(download.c_str(), 0755) != 0) return pathError("chmod", download, lastError());
  if (::rename(download.c_str(), exe.c_str()) != 0) {
    auto err = lastError();
    return fail("rename " + download + " " + exe + ": " + err.message(), err);
  }
  return {};
}

// Runs the new executable with "version"; its output, or why it does not run.
Result<std::string> proveRuns(const std::string& exe) {
  CombinedOutput run = captureCombined(exe, {"version"});
  std::string output = trim(run.output);
  if (!run.status)
    return fail("installed binary failed to run: " + run.status.error().message + " (" + output + ")");
  return output;
}

Result<> fetchAndVerify(const browserSpec& spec, const std::string& dir, SignalContext* ctx) {
  auto temp = TempDownload::create(dir);
  if (!temp) return tl::unexpected(temp.error());
  auto start = std::chrono::steady_clock::now();
  if (auto got = downloadBrowser(temp->fd(), temp->path(), spec, ctx); !got) return got;
  if (auto closed = temp->close(); !closed) return closed;
  out(strprintf("browser: downloaded %s in %s\n", humanBytes(spec.Size).c_str(),
                formatDuration(std::chrono::steady_clock::now() - start).c_str()));
  if (auto verified = verifyBrowserDownload(temp->path(), spec); !verified) return verified;
  return placeExecutable(temp->path(), dir, spec);
}

std::string inUseMessage(const std::string& dir, const std::vector<pid_t>& browsers) {
  std::vector<std::string> pids;
  for (pid_t pid : browsers) pids.push_back(std::to_string(pid));
  return strprintf("cannot remove %s: Lightpanda (%s %s) serves a running kelvra; "
                   "try again when that run has ended",
                   dir.c_str(), pids.size() == 1 ? "pid" : "pids", join(pids, ", ").c_str());
}

}  // namespace

Result<std::string> ensureBrowser(SignalContext* ctx) {
  if (auto exe = installedBrowserBinary(); exe) return exe;
  if (auto installed = installBrowser(false, ctx); !installed) return tl::unexpected(installed.error());
  return installedBrowserBinary();
}

Result<> installBrowser(bool force, SignalContext* ctx) {
  auto spec = browserSpecForHost();
  if (!spec) return tl::unexpected(spec.error());
  std::string wanted = spec->Key + " " + spec->Version;
  std::string dir = browserDir();
  std::string exe = joinPath(dir, spec->Binary);
  if (!force && browserInstalledVersion() == wanted && isNonDirectory(exe)) {
    out(strprintf("browser: already installed (%s)\n", exe.c_str()));
    return {};
  }
  if (auto made = makeDirs(dir); !made) return made;
  out(strprintf("browser: installing Lightpanda %s for %s\n  %s\n", spec->Version.c_str(),
                spec->Key.c_str(), redactedUrl(spec->URL).c_str()));
  if (auto placed = fetchAndVerify(*spec, dir, ctx); !placed) return placed;
  auto version = proveRuns(exe);
  if (!version) return tl::unexpected(version.error());
  out("browser: " + *version + "\n");
  if (auto stamped = writeFile(browserStampPath(), wanted + "\n", 0644); !stamped) return stamped;
  out(strprintf("browser: installed to %s\n", exe.c_str()));
  return {};
}

Result<> downloadBrowser(int fd, const std::string& path, const browserSpec& spec,
                        SignalContext* ctx) {
  FetchOptions options{spec.Size, "browser: ", ctx ? ctx->cancelFd() : -1};
  auto fetched = fetchToFile(spec.URL, fd, path, options, std::chrono::steady_clock::now());
  if (!fetched) return tl::unexpected(fetched.error());
  return {};
}

Result<> verifyBrowserDownload(const std::string& path, const browserSpec& spec) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return pathError("open", path, lastError());
  if (spec.Size > 0 && st.st_size != spec.Size)
    return fail(strprintf("size mismatch: got %" PRId64 ", expected %" PRId64,
                          static_cast<int64_t>(st.st_size), spec.Size));
  // The download is a temporary file: dropping it on a mismatch is what we want.
  return verifyOrDiscard(path, spec.SHA256, "browser: ");
}

int uninstallBrowser() {
  std::string dir = browserDir();
  if (!pathExists(dir)) {
    out(strprintf("browser: not installed (%s)\n", dir.c_str()));
    return 0;
  }
  // A browser left by a launcher now gone is ended, or it would run on with no pid
  // file left for anyone to find it by. One a running launcher started is that
  // run's to end: removing its directory would not stop it either.
  reapStaleBrowser();
  if (auto inUse = browsersInUse(); !inUse.empty()) {
    printError(inUseMessage(dir, inUse));
    return 1;
  }
  if (auto removed = removeAll(dir); !removed) {
    printError(removed.error().message);
    return 1;
  }
  out(strprintf("browser: removed %s\n", dir.c_str()));
  return 0;
}
