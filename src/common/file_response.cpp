/*
 * Turns a file URL into an HttpResponse: openFileUrl extracts and decodes the path, opens it and
 * hands the descriptor to a response that streams from it.
 */
#include "common/file_response.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs.h"
#include "common/text.h"
#include "common/url.h"

namespace {

// An open regular file, or none at all (404).
class FileResponse final : public HttpResponse {
public:
  FileResponse(int fd, int64_t size, std::string path)
      : fd_(fd), size_(size), path_(std::move(path)) {}
  int status() const override { return found() ? 200 : 404; }
  std::string statusText() const override { return found() ? "200 OK" : "404 Not Found"; }
  int64_t contentLength() const override { return size_; }
  Result<size_t> read(char* buf, size_t n) override {
    // A missing file reads as an empty body, without touching the invalid descriptor.
    if (!found()) return 0;
    for (;;) {
      ssize_t got = ::read(fd_.get(), buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return pathError("read", path_, lastError());
    }
  }

private:
  bool found() const { return fd_.get() >= 0; }

  FileDescriptor fd_;
  int64_t size_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<HttpResponse>> openFileUrl(const std::string& url) {
  std::string_view rest = std::string_view(url).substr(7);  // after "file://"
  rest = rest.substr(0, rest.find_first_of("?#"));
  // Drops the nine letters of the host but keeps the slash, so "localhost/tmp/a" becomes "/tmp/a".
  if (startsWith(rest, "localhost/")) rest.remove_prefix(9);
  if (!startsWith(rest, "/"))
    return fail(getErrorPrefix(url) + "file URLs must name an absolute local path");
  std::string path = percentDecode(rest);
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Descriptor -1 marks the response as not found, and its length is then -1 too.
  if (fd.get() < 0 && (errno == ENOENT || errno == ENOTDIR))
    return std::make_unique<FileResponse>(-1, -1, path);
  if (fd.get() < 0) return pathError("open", path, lastError());
  struct stat st {};
  // Checking the open descriptor, not the path, ties type and size to the file that will be read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(getErrorPrefix(url) + path + " is not a regular file");
  return std::make_unique<FileResponse>(fd.release(), st.st_size, path);
}
