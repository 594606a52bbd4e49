#include "runtime/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <limits>
#include <memory>

#include <openssl/evp.h>

#include "common/fs.h"
#include "common/http_client.h"
#include "common/text.h"
#include "common/version.h"

namespace {

constexpr size_t kCopyBuffer = 262144;
constexpr size_t kHashBuffer = 1 << 20;
constexpr auto kDrawInterval = std::chrono::milliseconds(200);

void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// A file size, or -1 when the file cannot be stat'ed.
int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

// Hashes the archive; an error only for I/O failures, never for a mismatch.
Result<bool> digestMatches(const std::string& cachePath, const RuntimeSpec& spec,
                           std::string& mismatch) {
  auto digest = sha256File(cachePath);
  if (!digest) return tl::unexpected(digest.error());
  if (toLower(*digest) == toLower(spec.SHA256)) {
    out("runtime: sha256 verified\n");
    return true;
  }
  mismatch = "sha256 mismatch: got " + *digest + ", want " + spec.SHA256;
  return false;
}

// Verifies, and on a digest mismatch deletes the archive so the next run fetches it
// again instead of failing on the same bad file forever.
Result<> verifyOrDiscard(const std::string& cachePath, const RuntimeSpec& spec) {
  std::string mismatch;
  auto matches = digestMatches(cachePath, spec, mismatch);
  if (!matches) return tl::unexpected(matches.error());
  if (*matches) return {};
  (void)removeFile(cachePath);
  return fail(mismatch);
}

// Streams the body into the open partial file and makes it durable; the caller
// removes the partial file on any error.
Result<> receive(int fd, const std::string& part, HttpResponse& resp, int64_t total,
                 Clock::time_point start) {
  CopyResult copied =
      copyWithProgress([&](const char* buf, size_t n) { return writeAll(fd, buf, n, part); },
                       [&](char* buf, size_t n) { return resp.read(buf, n); }, total, start);
  Result<> status = copied.status;
  if (status && ::fsync(fd) != 0) status = pathError("fsync", part, lastError());
  if (::close(fd) != 0 && status) status = pathError("close", part, lastError());
  if (!status) return wrap("download interrupted: ", status.error());
  return {};
}

// Steps after the partial file is open: fetch, copy, move into place.
Result<> fetchInto(int fd, const std::string& part, const std::string& cachePath,
                   const RuntimeSpec& spec, Clock::time_point start) {
  HttpOptions options;
  options.onRetry = [](int attempt, int maxAttempts, const std::string& reason) {
    out(strprintf("runtime: retrying (attempt %d of %d): %s\n", attempt, maxAttempts,
                  reason.c_str()));
  };
  auto resp = httpGet(spec.URL, options);
  if (!resp) {
    ::close(fd);
    return wrap("download failed: ", resp.error());
  }
  if ((*resp)->status() != 200) {
    ::close(fd);
    return fail("download failed: HTTP " + (*resp)->statusText());
  }
  int64_t total = (*resp)->contentLength();
  if (total < 1) total = spec.Size;
  if (auto r = receive(fd, part, **resp, total, start); !r) return r;
  if (::rename(part.c_str(), cachePath.c_str()) != 0) {
    auto err = lastError();
    return fail("rename " + part + " " + cachePath + ": " + err.message(), err);
  }
  out(strprintf("runtime: downloaded %s in %s\n", humanBytes(total).c_str(),
                formatDuration(Clock::now() - start).c_str()));
  return {};
}

}  // namespace

void progressLine(int64_t written, int64_t total, Clock::time_point start) {
  if (total < 1) {
    out(strprintf("\r  %s downloaded", humanBytes(written).c_str()));
    return;
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  double seconds = std::chrono::duration<double>(elapsed).count();
  double fraction = static_cast<double>(written) / static_cast<double>(total);
  int64_t speed = seconds > 0 ? static_cast<int64_t>(static_cast<double>(written) / seconds) : 0;
  // Nothing written yet (or no time passed) gives no estimate; show 0s rather than infinity.
  double remaining =
      fraction > 0 ? (1 - fraction) * (static_cast<double>(elapsed.count()) / fraction) : 0;
  if (!std::isfinite(remaining)) remaining = 0;
  remaining = std::min(remaining, static_cast<double>(std::numeric_limits<int64_t>::max() / 2));
  remaining = std::max(remaining, static_cast<double>(std::numeric_limits<int64_t>::min() / 2));
  out(strprintf("\r  %5.1f%%  %s / %s  %s/s  eta %s", 100 * fraction, humanBytes(written).c_str(),
                humanBytes(total).c_str(), humanBytes(speed).c_str(),
                formatDuration(std::chrono::nanoseconds(static_cast<int64_t>(remaining))).c_str()));
}

CopyResult copyWithProgress(const WriteFn& dst, const ReadFn& src, int64_t total,
                            Clock::time_point start) {
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  CopyResult result;
  Clock::time_point lastDraw{};  // the zero time, so the first chunk draws
  for (;;) {
    Result<size_t> got = src(buf.get(), kCopyBuffer);
    if (!got) {
      result.status = tl::unexpected(got.error());
      return result;
    }
    if (*got == 0) {
      progressLine(result.written, total, start);
      return result;
    }
    if (auto w = dst(buf.get(), *got); !w) {
      result.status = w;
      return result;
    }
    result.written += static_cast<int64_t>(*got);
    auto now = Clock::now();
    if (now - lastDraw > kDrawInterval) {
      lastDraw = now;
      progressLine(result.written, total, start);
    }
  }
}

std::string runtimeStateDir(const std::string& installDir) {
  return joinPath(installDir, ".kelvra-runtime");
}

std::string partName(const std::string& installDir) {
  return joinPath(runtimeStateDir(installDir), "runtime.download");
}

std::string cachePathFor(const std::string& installDir, const RuntimeSpec& spec) {
  std::string_view url = spec.URL;
  url = url.substr(0, url.find_first_of("?#"));
  size_t slash = url.rfind('/');
  std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  return joinPath(runtimeStateDir(installDir), "runtime-" + std::string(name));
}

Result<> downloadRuntime(const std::string& installDir, const std::string& cachePath,
                         const RuntimeSpec& spec) {
  if (auto made = makeDirs(runtimeStateDir(installDir)); !made) return made;
  if (int64_t cached = fileSize(cachePath); cached > 0) {
    if (spec.Size <= 0 || spec.Size == cached) {
      out(strprintf("runtime: using cached download (%s)\n", humanBytes(cached).c_str()));
      return verifyOrDiscard(cachePath, spec);
    }
    out("runtime: cached download incomplete, re-downloading\n");
  }
  out(strprintf("runtime: downloading CPython %s (%s)\n", cpythonVersion,
                humanBytes(spec.Size).c_str()));
  out("  " + spec.URL + "\n");
  auto start = Clock::now();
  std::string part = partName(installDir);
  int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return pathError("open", part, lastError());
  if (auto fetched = fetchInto(fd, part, cachePath, spec, start); !fetched) {
    (void)removeFile(part);
    return fetched;
  }
  if (int64_t size = fileSize(cachePath); spec.Size > 0 && size != spec.Size) {
    // Kept: the next run sees the wrong size and downloads again, while a corrected
    // manifest can still use the archive.
    return fail(strprintf("size mismatch: got %" PRId64 ", expected %" PRId64
                          " (update runtime.json)",
                          size, spec.Size));
  }
  return verifyOrDiscard(cachePath, spec);
}

Result<> verifyRuntime(const std::string& cachePath, const RuntimeSpec& spec) {
  std::string mismatch;
  auto matches = digestMatches(cachePath, spec, mismatch);
  if (!matches) return tl::unexpected(matches.error());
  if (!*matches) return fail(mismatch);
  return {};
}

Result<std::string> sha256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, lastError());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  auto buf = std::make_unique_for_overwrite<unsigned char[]>(kHashBuffer);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kHashBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = lastError();
      ::close(fd);
      return pathError("read", path, err);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char hex[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    s.push_back(hex[md[i] >> 4]);
    s.push_back(hex[md[i] & 15]);
  }
  return s;
}
