#include "runtime/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/fs.h"
#include "common/text.h"

namespace {

// Compressed bytes handed to libarchive per read; large reads keep the
// decompressor fed with few syscalls.
constexpr size_t kReadBlock = 1 << 20;

std::error_code lastError() { return {errno, std::generic_category()}; }

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closing can report a failed delayed write, so callers that wrote check it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

tl::unexpected<Error> archiveError(archive* a) {
  const char* msg = archive_error_string(a);
  return fail(msg ? msg : "archive read failed");
}

tl::unexpected<Error> unsafePath(std::string_view raw) {
  return fail("unsafe path in archive: " + std::string(raw));
}

// Names can come only as UTF-8 (pax, zip's UTF-8 flag) and fail to convert to
// the current locale; the raw UTF-8 is still the name we want.
const char* entryName(archive_entry* e) {
  const char* name = archive_entry_pathname(e);
  if (!name) name = archive_entry_pathname_utf8(e);
  return name ? name : "";
}

// The first element of the cleaned name, unless it is empty or ".".
std::optional<std::string> topLevelCandidate(std::string_view raw) {
  std::string cleaned = cleanPath(raw);
  std::string first = cleaned.substr(0, cleaned.find('/'));
  if (first.empty() || first == ".") return std::nullopt;
  return first;
}

std::string_view stripTopLevel(std::string_view name, const std::string& top) {
  if (top.empty()) return name;
  if (name == top) return {};
  if (name.size() > top.size() && name[top.size()] == '/' && startsWith(name, top)) {
    return name.substr(top.size() + 1);
  }
  return name;
}

enum class Road { Tar, Zip };

// Maps a raw entry name to its place under the destination: nullopt for
// entries that name the top level itself, an error for names that would leave
// the destination.
Result<std::optional<std::string>> placeFor(std::string_view raw, const std::string& top,
                                            const std::string& cleanDest, Road road) {
  if (raw.find("..") != std::string_view::npos) return unsafePath(raw);
  std::string_view name = stripTopLevel(raw, top);
  if (startsWith(name, "/")) name.remove_prefix(1);
  if (road == Road::Tar && startsWith(name, "./")) name.remove_prefix(2);
  std::string cleaned = cleanPath(name);
  if (cleaned.empty() || cleaned == ".") return std::nullopt;
  if (cleaned == ".." || startsWith(cleaned, "../")) return unsafePath(raw);
  std::string target = joinPath(cleanDest, cleaned);
  bool inside = target.size() > cleanDest.size() && target[cleanDest.size()] == '/' &&
                startsWith(target, cleanDest);
  if (!inside && !(road == Road::Zip && target == cleanDest)) return unsafePath(raw);
  return target;
}

Result<> writeAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, lastError());
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Streams the current entry's data into fd. libarchive hands out blocks that
// point into its own decompression buffer, so nothing is copied on the way;
// offsets jump only over the holes of sparse entries, and a hole at the end is
// made by setting the length from the header.
Result<> copyEntryData(archive* a, archive_entry* e, int fd, const std::string& path) {
  int64_t pos = 0;
  for (;;) {
    const void* block = nullptr;
    size_t len = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a, &block, &len, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return archiveError(a);
    if (offset != pos && ::lseek(fd, offset, SEEK_SET) < 0) {
      return pathError("seek", path, lastError());
    }
    if (auto w = writeAll(fd, static_cast<const char*>(block), len, path); !w) return w;
    pos = offset + static_cast<int64_t>(len);
  }
  if (archive_entry_size_is_set(e) && archive_entry_size(e) > pos &&
      ::ftruncate(fd, archive_entry_size(e)) != 0) {
    return pathError("truncate", path, lastError());
  }
  return {};
}

// Creates or truncates `path` and fills it with the current entry's data. The
// final fchmod gives the exact permission bits whatever the umask, and also
// fixes files that existed before with other bits.
Result<> writeEntryFile(archive* a, archive_entry* e, const std::string& path, mode_t mode,
                        const char* literal = nullptr) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return pathError("open", path, lastError());
  auto copied = literal ? writeAll(fd.get(), literal, std::strlen(literal), path)
                        : copyEntryData(a, e, fd.get(), path);
  if (!copied) return copied;
  if (::fchmod(fd.get(), mode) != 0) return pathError("chmod", path, lastError());
  if (::close(fd.release()) != 0) return pathError("close", path, lastError());
  return {};
}

// Remembers the directories already made, so an archive of thousands of files
// in a few hundred directories does not stat every parent once per file.
class DirMaker {
 public:
  Result<> ensure(const std::string& dir) {
    if (known_.count(dir)) return {};
    if (auto r = makeDirs(dir); !r) return r;
    known_.insert(dir);
    return {};
  }
  // Placing a link may remove an empty directory we made, so forget them all.
  void forget() { known_.clear(); }

 private:
  std::unordered_set<std::string> known_;
};

Result<> placeSymlink(const std::string& cleanDest, const std::string& target,
                      const char* linkText, DirMaker& dirs) {
  if (!isSafeSymlink(cleanDest, target, linkText)) return {};
  if (auto r = dirs.ensure(dirName(target)); !r) return r;
  dirs.forget();
  ::remove(target.c_str());
  int rc;
  do {
    rc = ::symlink(linkText, target.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Some file systems (FAT on a USB stick, some network mounts) refuse
    // links; a copy of what the link names keeps the tree usable there.
    ::remove(target.c_str());
    (void)copySymlinkTarget(target, linkText);
  }
  return {};
}

ArchivePtr newReader(Road road) {
  ArchivePtr a(archive_read_new());
  if (!a) return a;
  if (road == Road::Tar) {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  } else {
    archive_read_support_format_zip_seekable(a.get());
  }
  return a;
}

// archive_read_open_fd leaves the descriptor open; the caller owns it.
Result<ArchivePtr> openReader(int fd, Road road) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail("seek archive: " + lastError().message());
  ArchivePtr a = newReader(road);
  if (!a) return fail("archive reader: out of memory");
  if (archive_read_open_fd(a.get(), fd, kReadBlock) != ARCHIVE_OK) return archiveError(a.get());
  return a;
}

// nullptr at the end of the archive.
Result<archive_entry*> nextEntry(archive* a) {
  archive_entry* entry = nullptr;
  int r = archive_read_next_header(a, &entry);
  if (r == ARCHIVE_EOF) return nullptr;
  // Warnings (an unconvertible name, an unknown pax key) leave a usable entry.
  if (r < ARCHIVE_WARN) return archiveError(a);
  return entry;
}

Result<> extractTarEntry(archive* a, archive_entry* e, const std::string& cleanDest,
                         const std::string& target, DirMaker& dirs) {
  // Hard links are never made, not even the pax kind that carries data of its
  // own (libarchive reports that one as a regular file with a link name).
  if (archive_entry_hardlink(e)) return {};
  switch (archive_entry_filetype(e)) {
    case AE_IFREG: {
      if (auto r = dirs.ensure(dirName(target)); !r) return r;
      return writeEntryFile(a, e, target, archive_entry_perm(e) & 0777);
    }
    case AE_IFDIR:
      return dirs.ensure(target);
    case AE_IFLNK: {
      const char* linkText = archive_entry_symlink(e);
      if (!linkText) linkText = archive_entry_symlink_utf8(e);
      if (!linkText) return {};
      return placeSymlink(cleanDest, target, linkText, dirs);
    }
    default:
      // Devices, FIFOs and sockets have no place in a Python tree.
      return {};
  }
}

Result<> extractTar(int fd, const std::string& destination) {
  std::string cleanDest = cleanPath(destination);
  auto reader = openReader(fd, Road::Tar);
  if (!reader) return tl::unexpected(reader.error());
  archive* a = reader->get();
  DirMaker dirs;
  if (auto r = dirs.ensure(cleanDest); !r) return r;
  // The top level is settled in the same pass that extracts. Every entry
  // before the one that settles it cleans to "." or to an absolute name: the
  // first kind is skipped below, and an absolute name cannot begin with
  // "<top>/", so stripping would have left it alone anyway. An entry with ".."
  // stops the extraction wherever it is. Reading the archive once therefore
  // gives the same tree as a separate scan would, at half the inflate cost.
  std::string top;
  for (;;) {
    auto entry = nextEntry(a);
    if (!entry) return tl::unexpected(entry.error());
    if (!*entry) return {};
    const char* raw = entryName(*entry);
    if (top.empty()) {
      if (auto t = topLevelCandidate(raw)) top = std::move(*t);
    }
    auto target = placeFor(raw, top, cleanDest, Road::Tar);
    if (!target) return tl::unexpected(target.error());
    if (!*target) continue;
    if (auto r = extractTarEntry(a, *entry, cleanDest, **target, dirs); !r) return r;
  }
}

// libarchive's zip reader does not recognise an archive without entries, so
// its end record is looked at here: such an archive merely has no top level.
bool isEmptyZip(int fd, int64_t size) {
  constexpr int64_t kEndRecord = 22;
  const int64_t tail = std::min<int64_t>(size, kEndRecord + 0xffff);  // record + longest comment
  if (tail < kEndRecord) return false;
  std::string buf(static_cast<size_t>(tail), '\0');
  if (::pread(fd, buf.data(), buf.size(), size - tail) != tail) return false;
  for (size_t at = buf.size() - kEndRecord + 1; at-- > 0;) {
    if (buf.compare(at, 4, "PK\5\6") != 0) continue;
    return buf[at + 10] == 0 && buf[at + 11] == 0;  // total number of entries
  }
  return false;
}

Result<std::string> zipTopLevel(int fd, int64_t size) {
  auto reader = openReader(fd, Road::Zip);
  if (!reader) {
    if (isEmptyZip(fd, size)) return fail("archive has no top-level directory");
    return tl::unexpected(reader.error());
  }
  for (;;) {
    auto entry = nextEntry(reader->get());
    if (!entry) return tl::unexpected(entry.error());
    if (!*entry) return fail("archive has no top-level directory");
    if (auto t = topLevelCandidate(entryName(*entry))) return *t;
  }
}

Result<> extractZipEntry(archive* a, archive_entry* e, const std::string& target,
                         DirMaker& dirs) {
  if (archive_entry_filetype(e) == AE_IFDIR) return dirs.ensure(target);
  if (auto r = dirs.ensure(dirName(target)); !r) return r;
  mode_t mode = archive_entry_mode(e) & 07777;
  // A link stored in a zip becomes a file holding the link text: links from
  // zips are never trusted.
  if (archive_entry_filetype(e) == AE_IFLNK) {
    const char* text = archive_entry_symlink(e);
    if (!text) text = archive_entry_symlink_utf8(e);
    return writeEntryFile(a, e, target, mode, text ? text : "");
  }
  return writeEntryFile(a, e, target, mode);
}

}  // namespace

Result<> extractArchive(const std::string& archivePath, const std::string& destination) {
  FileDescriptor fd(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return pathError("open", archivePath, lastError());
  if (endsWith(toLower(archivePath), ".zip")) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return pathError("stat", archivePath, lastError());
    return extractZip(fd.get(), st.st_size, destination);
  }
  return extractTar(fd.get(), destination);
}

Result<> extractZip(int fd, int64_t size, const std::string& destination) {
  auto top = zipTopLevel(fd, size);
  if (!top) return tl::unexpected(top.error());
  std::string cleanDest = cleanPath(destination);
  // The central directory is small, so a second open costs next to nothing.
  auto reader = openReader(fd, Road::Zip);
  if (!reader) return tl::unexpected(reader.error());
  archive* a = reader->get();
  DirMaker dirs;
  if (auto r = dirs.ensure(cleanDest); !r) return r;
  for (;;) {
    auto entry = nextEntry(a);
    if (!entry) return tl::unexpected(entry.error());
    if (!*entry) return {};
    auto target = placeFor(entryName(*entry), *top, cleanDest, Road::Zip);
    if (!target) return tl::unexpected(target.error());
    if (!*target) continue;
    if (auto r = extractZipEntry(a, *entry, **target, dirs); !r) return r;
  }
}

namespace {

std::optional<std::string> realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

std::vector<std::string_view> splitPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start < p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    parts.push_back(p.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// `targ` relative to `base` when both are absolute or both relative, as Go's
// filepath.Rel gives it.
std::optional<std::string> relativePath(const std::string& basePath, const std::string& targPath) {
  std::string base = cleanPath(basePath);
  std::string targ = cleanPath(targPath);
  if (base == targ) return ".";
  if (base == ".") base.clear();
  if (startsWith(base, "/") != startsWith(targ, "/")) return std::nullopt;
  auto b = splitPath(base);
  auto t = splitPath(targ);
  size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  if (common < b.size() && b[common] == "..") return std::nullopt;
  std::string rel;
  for (size_t i = common; i < b.size(); ++i) rel += rel.empty() ? ".." : "/..";
  for (size_t i = common; i < t.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += t[i];
  }
  return rel.empty() ? "." : rel;
}

// True when `p`, seen from `root`, does not climb out of it. The two-character
// test also rejects names such as "..lib" right under root; no runtime archive
// has those, and being strict there costs nothing.
bool staysInside(const std::string& root, const std::string& p) {
  auto rel = relativePath(root, p);
  return rel && !startsWith(cleanPath(*rel), "..");
}

}  // namespace

bool isSafeSymlink(const std::string& destination, const std::string& target,
                   const std::string& linkText) {
  if (startsWith(linkText, "/")) return false;
  std::string cleanDest = cleanPath(destination);
  std::string realDest = realPath(cleanDest).value_or(cleanDest);
  auto realTargetDir = realPath(dirName(target));
  if (!realTargetDir || !staysInside(realDest, *realTargetDir)) return false;
  std::string resolved = joinPath(*realTargetDir, linkText);
  std::string realLink = realPath(resolved).value_or(cleanPath(resolved));
  return staysInside(realDest, realLink);
}

Result<> copySymlinkTarget(const std::string& target, const std::string& linkText) {
  auto data = readFile(joinPath(dirName(target), linkText));
  if (!data) return tl::unexpected(data.error());
  FileDescriptor fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (fd.get() < 0) return pathError("open", target, lastError());
  if (auto w = writeAll(fd.get(), data->data(), data->size(), target); !w) return w;
  if (::close(fd.release()) != 0) return pathError("close", target, lastError());
  return {};
}
