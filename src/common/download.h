#pragma once
// Downloading one file over HTTP(S) with a progress line, then checking its size
// and SHA-256. Shared by the runtime and the browser install.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/fs.h"
#include "common/result.h"

using Clock = std::chrono::steady_clock;

// Source and sink for copyWithProgress: read returns 0 at end of stream.
using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;
using WriteFn = std::function<Result<>(const char* buf, size_t n)>;

struct CopyResult {
  int64_t written = 0;
  Result<> status;  // the read or write error that ended the copy, if any
};

// One 256 KiB buffer, a progress line at most every 200 ms and once at the end.
CopyResult copyWithProgress(const WriteFn& dst, const ReadFn& src, int64_t total,
                            Clock::time_point start);
void progressLine(int64_t written, int64_t total, Clock::time_point start);

// Lower-case hex SHA-256 of a whole file, in one streaming pass.
Result<std::string> sha256File(const std::string& path);

// Compares the file's SHA-256 with `sha256` (either case) and prints
// "<logPrefix>sha256 verified". On a mismatch the file is deleted, so the next run
// fetches it again instead of failing on the same bad file forever; I/O errors
// leave it alone.
Result<> verifyOrDiscard(const std::string& path, const std::string& sha256,
                         const std::string& logPrefix);
// The same check, handing back the open file that was hashed: what is read from it
// next (from offset 0) is the very content that was verified, whatever happens to
// the path meanwhile. A file that someone else owns, or that others may write (an
// older build created downloads 0666 less the umask), could change after the check
// through a descriptor opened earlier: it is deleted and refused with EPERM, so the
// caller fetches it again.
Result<FileDescriptor> openVerified(const std::string& path, const std::string& sha256,
                                    const std::string& logPrefix);

// GETs `url` (no overall time-out, redirects followed, proxies from the environment)
// and copies the body into the open file `fd` with the progress line. Errors:
// "download failed: %w" for the request, "download failed: HTTP %s" for a status
// other than 200, "download interrupted: %w" for the copy. Returns the expected
// total: the declared length, else `sizeHint`. `fd` stays open.
struct FetchOptions {
  int64_t sizeHint = 0;   // used when the server declares no length
  std::string logPrefix;  // "browser: ", for the retry line
  int cancelFd = -1;      // readable: abandon the download at once
};
Result<int64_t> fetchToFile(const std::string& url, int fd, const std::string& path,
                            const FetchOptions& options, Clock::time_point start);

struct DownloadRequest {
  std::string url;
  int64_t size = 0;        // expected size; 0 or less: unknown
  std::string sha256;      // expected digest, hex
  std::string partPath;    // receives the body while it arrives
  std::string path;        // where the complete file is moved
  std::string logPrefix;   // "runtime: "
};

// Fetches `url` into `partPath` and moves it to `path`, then checks size and
// digest. Any failure before the move removes the part file. A wrong size is
// reported as "size mismatch: ..." and the file is kept (a corrected expectation
// can still use it); a wrong digest deletes it. The part file is new, created 0644;
// the result is the verified file, open (see openVerified).
Result<FileDescriptor> downloadFile(const DownloadRequest& request);
