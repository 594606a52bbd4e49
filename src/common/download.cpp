/*
 * Fetches a file over HTTP into a part file, moves it into place and hands it back open once its
 * digest matches. downloadFile runs the sequence: fetchInto calls fetchToFile, whose copy loop
 * moves chunks and draws progress, then syncs, closes and renames; openVerified reopens the final
 * path and hashes it. The part file has thus been renamed by the time size and digest are checked.
 * One start time travels through the fetch, so speed and duration count from before the request.
 */
#include "common/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <limits>
#include <memory>

#include <openssl/evp.h>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/http_client.h"
#include "common/standard_streams.h"
#include "common/text.h"

namespace {

constexpr size_t kCopyBuffer = 262144;
constexpr size_t kHashBuffer = 1 << 20;
constexpr auto kDrawInterval = std::chrono::milliseconds(200);

// Flushes each time because progress lines end without a newline and could otherwise sit in the
// buffer.
void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  flushStandardOutput();
}

// Steps after the partial file is open: fetch, make it durable, move into place.
Result<> fetchInto(FileDescriptor fd, const DownloadRequest& req, Clock::time_point start) {
  auto total = fetchToFile(req.url, fd.get(), req.partPath, {req.size, req.logPrefix}, start);
  if (!total) return tl::unexpected(total.error());
  // Keeps the first failure: a close error is recorded only if fsync went well, yet the close
  // happens either way.
  Result<> durable;
  if (::fsync(fd.get()) != 0) durable = pathError("fsync", req.partPath, lastError());
  // release gives up ownership first, so the destructor doesn't close the number a second time,
  // when it might belong to another file.
  if (::close(fd.release()) != 0 && durable) durable = pathError("close", req.partPath, lastError());
  if (!durable) return wrap("download interrupted: ", durable.error());
  // Renaming comes after the sync so that the final name doesn't point at data a crash could still
  // lose.
  if (::rename(req.partPath.c_str(), req.path.c_str()) != 0) {
    auto err = lastError();
    return fail("rename " + req.partPath + " " + req.path + ": " + err.message(), err);
  }
  out(strprintf("%sdownloaded %s in %s\n", req.logPrefix.c_str(), humanBytes(*total).c_str(),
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
  // For example, 25 of 100 bytes in 5 s give a fraction of 0.25, a speed of 5 bytes/s and an
  // estimate of 0.75 * (5 s / 0.25) = 15 s.
  double fraction = static_cast<double>(written) / static_cast<double>(total);
  int64_t speed = seconds > 0 ? static_cast<int64_t>(static_cast<double>(written) / seconds) : 0;
  // Nothing written yet (or no time passed) gives no estimate; show 0s rather than infinity.
  double remaining =
      fraction > 0 ? (1 - fraction) * (static_cast<double>(elapsed.count()) / fraction) : 0;
  if (!std::isfinite(remaining)) remaining = 0;
  // Casting a double outside int64_t's range is undefined. The maximum itself rounds up to 2^63 as
  // a double, one past the range; half of it leaves room.
  remaining = std::min(remaining, static_cast<double>(std::numeric_limits<int64_t>::max() / 2));
  // The estimate turns negative when more than total was written, as with a size hint that is too
  // small.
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
    // End of stream: draw once more, since the last chunks may have fallen inside the 200 ms
    // pause.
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

Result<int64_t> fetchToFile(const std::string& url, int fd, const std::string& path,
                            const FetchOptions& options, Clock::time_point start) {
  HttpOptions http;
  http.onRetry = [&options](int attempt, int maxAttempts, const std::string& reason) {
    out(strprintf("%sretrying (attempt %d of %d): %s\n", options.logPrefix.c_str(), attempt,
                  maxAttempts, reason.c_str()));
  };
  http.cancelFd = options.cancelFd;
  auto resp = httpGet(url, http);
  if (!resp) return wrap("download failed: ", resp.error());
  if ((*resp)->status() != 200) return fail("download failed: HTTP " + (*resp)->statusText());
  int64_t total = (*resp)->contentLength();
  // The hint serves the progress line and the returned total; it does not limit the copy.
  if (total < 1) total = options.sizeHint;
  CopyResult copied =
      copyWithProgress([&](const char* buf, size_t n) { return writeAll(fd, buf, n, path); },
                       [&](char* buf, size_t n) { return (*resp)->read(buf, n); }, total, start);
  if (!copied.status) return wrap("download interrupted: ", copied.status.error());
  return total;
}

namespace {

// Reads through the open descriptor instead of opening the path again, so the digest belongs to
// the file the caller holds.
Result<std::string> sha256Of(int fd, const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  auto buf = std::make_unique_for_overwrite<char[]>(kHashBuffer);
  auto hashed = readChunks(fd, buf.get(), kHashBuffer, path, [&](const char* data, size_t n) {
    EVP_DigestUpdate(ctx.get(), data, n);
  });
  if (!hashed) return tl::unexpected(hashed.error());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return hex({md, len});
}

// Only our own regular file, writable by no one else, can be trusted to hold still.
Result<> checkPrivate(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return pathError("stat", path, lastError());
  // 022 is the write bits for group and others: mode 0664 leaves 020 and is refused, 0644 leaves 0
  // and passes.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return fail(path + ": not a private file (another user may write it); not trusted",
                std::make_error_code(std::errc::operation_not_permitted));
  return {};
}

}  // namespace

Result<std::string> sha256File(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return pathError("open", path, lastError());
  return sha256Of(fd.get(), path);
}

Result<FileDescriptor> openVerified(const std::string& path, const std::string& sha256,
                                    const std::string& logPrefix) {
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. The checks
  // below then use this descriptor, not the name.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return pathError("open", path, lastError());
  if (auto owned = checkPrivate(fd.get(), path); !owned) {
    (void)removeFile(path);
    return tl::unexpected(owned.error());
  }
  auto digest = sha256Of(fd.get(), path);
  if (!digest) return tl::unexpected(digest.error());
  if (toLower(*digest) != toLower(sha256)) {
    (void)removeFile(path);
    return fail("sha256 mismatch: got " + *digest + ", want " + sha256);
  }
  out(logPrefix + "sha256 verified\n");
  return fd;
}

Result<> verifyOrDiscard(const std::string& path, const std::string& sha256,
                         const std::string& logPrefix) {
  auto verified = openVerified(path, sha256, logPrefix);
  if (!verified) return tl::unexpected(verified.error());
  return {};
}

Result<FileDescriptor> downloadFile(const DownloadRequest& req) {
  auto start = Clock::now();
  // A new file of our own: one left at the name (by a killed run, or planted) could be
  // open for writing elsewhere.
  if (auto cleared = removeFile(req.partPath); !cleared) return tl::unexpected(cleared.error());
  // O_EXCL makes the open fail if the name turned up again after the removal, so the body can't go
  // into a file someone else created.
  FileDescriptor fd(::open(req.partPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return pathError("open", req.partPath, lastError());
  if (auto fetched = fetchInto(std::move(fd), req, start); !fetched) {
    (void)removeFile(req.partPath);
    return tl::unexpected(fetched.error());
  }
  // An expected size of 0 or less turns the check off. It runs before openVerified because a wrong
  // size must return early to keep the file, which a digest mismatch would delete.
  if (int64_t size = fileSize(req.path); req.size > 0 && size != req.size) {
    return fail(strprintf("size mismatch: got %" PRId64 ", expected %" PRId64
                          " (update runtime.json)",
                          size, req.size));
  }
  return openVerified(req.path, req.sha256, req.logPrefix);
}
