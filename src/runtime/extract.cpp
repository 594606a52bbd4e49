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

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

tl::unexpected<Error> archiveError(archive* a) {
  const char* msg = archive_error_string(a);
  return fail(msg ? msg : "archive read failed");
}

// The name is printed with its control characters escaped: an entry must not be able
// to set the terminal's title or clear its screen.
tl::unexpected<Error> unsafePath(std::string_view raw) {
  return fail("unsafe path in archive: " + printableText(raw));
}

// Counts the bytes an extraction makes (a sparse file's holes included, since they
// can be filled later) against a limit, so a small crafted archive cannot fill the disk.
class ExpansionBudget {
 public:
  explicit ExpansionBudget(int64_t limit) : left_(limit), limit_(limit), entriesLeft_(limit / kEntryCost) {}
  // Each entry made costs an inode and a directory slot, whatever its size: an archive
  // of empty files counts bytes of zero but could still run the disk out of inodes.
  Result<> takeEntry() {
    if (entriesLeft_-- > 0) return {};
    return fail(strprintf("archive holds more than %lld entries, far more than any runtime; refusing it",
                          static_cast<long long>(limit_ / kEntryCost)));
  }
  Result<> take(int64_t bytes) {
    if (bytes <= left_) {
      left_ -= bytes;
      return {};
    }
    return fail("archive expands to more than " + humanBytes(limit_) +
                ", far more than any runtime; refusing it");
  }

 private:
  static constexpr int64_t kEntryCost = 8 << 10;
  int64_t left_;
  int64_t limit_;
  int64_t entriesLeft_;
};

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

enum class ArchiveFormat { Tar, Zip };

// Maps a raw entry name to its place under the destination: nullopt for
// entries that name the top level itself, an error for names that would leave
// the destination.
Result<std::optional<std::string>> placeFor(std::string_view raw, const std::string& top,
                                            const std::string& cleanDest, ArchiveFormat format) {
  if (raw.find("..") != std::string_view::npos) return unsafePath(raw);
  std::string_view name = stripTopLevel(raw, top);
  if (startsWith(name, "/")) name.remove_prefix(1);
  if (format == ArchiveFormat::Tar && startsWith(name, "./")) name.remove_prefix(2);
  std::string cleaned = cleanPath(name);
  if (cleaned.empty() || cleaned == ".") return std::nullopt;
  if (cleaned == ".." || startsWith(cleaned, "../")) return unsafePath(raw);
  std::string target = joinPath(cleanDest, cleaned);
  bool inside = target.size() > cleanDest.size() && target[cleanDest.size()] == '/' &&
                startsWith(target, cleanDest);
  if (!inside && !(format == ArchiveFormat::Zip && target == cleanDest)) return unsafePath(raw);
  return target;
}

// Streams the current entry's data into fd. libarchive hands out blocks that
// point into its own decompression buffer, so nothing is copied on the way;
// offsets jump only over the holes of sparse entries, and a hole at the end is
// made by setting the length from the header.
Result<> copyEntryData(archive* a, archive_entry* e, int fd, const std::string& path,
                       ExpansionBudget& budget) {
  int64_t pos = 0;
  int64_t end = 0;  // the file's length so far, charged to the budget
  auto growTo = [&](int64_t length) -> Result<> {
    if (length <= end) return {};
    auto taken = budget.take(length - end);
    end = length;
    return taken;
  };
  for (;;) {
    const void* block = nullptr;
    size_t len = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a, &block, &len, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return archiveError(a);
    if (offset < 0 || len > static_cast<size_t>(INT64_MAX - offset)) return fail("archive entry out of range");
    if (auto charged = growTo(offset + static_cast<int64_t>(len)); !charged) return charged;
    if (offset != pos && ::lseek(fd, offset, SEEK_SET) < 0) {
      return pathError("seek", path, lastError());
    }
    if (auto w = writeAll(fd, static_cast<const char*>(block), len, path); !w) return w;
    pos = offset + static_cast<int64_t>(len);
  }
  if (archive_entry_size_is_set(e) && archive_entry_size(e) > pos) {
    if (auto charged = growTo(archive_entry_size(e)); !charged) return charged;
    if (::ftruncate(fd, archive_entry_size(e)) != 0) return pathError("truncate", path, lastError());
  }
  return {};
}

// Opens `path` for writing without ever following a link there. A fresh
// name is created exclusively; a regular file already there is truncated in
// place; a link (or a fifo, a socket, a device) is removed first, as its far
// end may lie outside the destination.
int openForWrite(const std::string& path, mode_t mode) {
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kCreate, mode);
  if (fd >= 0 || errno != EEXIST) return fd;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  if (S_ISREG(st.st_mode)) return ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  if (::unlink(path.c_str()) != 0) return -1;
  return ::open(path.c_str(), kCreate, mode);
}

// Creates or truncates `path` and fills it with the current entry's data. The
// final fchmod gives the exact permission bits whatever the umask, and also
// fixes files that existed before with other bits.
Result<> writeEntryFile(archive* a, archive_entry* e, const std::string& path, mode_t mode,
                        ExpansionBudget& budget, const char* literal = nullptr) {
  FileDescriptor fd(openForWrite(path, mode));
  if (fd.get() < 0) return pathError("open", path, lastError());
  auto copied = literal ? writeAll(fd.get(), literal, std::strlen(literal), path)
                        : copyEntryData(a, e, fd.get(), path, budget);
  if (!copied) return copied;
  if (::fchmod(fd.get(), mode) != 0) return pathError("chmod", path, lastError());
  if (::close(fd.release()) != 0) return pathError("close", path, lastError());
  return {};
}

// Makes and checks the directories below the destination. Nothing is ever
// created through a symbolic link: a link judged safe when it was made can be
// made to point elsewhere by later entries, so an entry whose path runs
// through any link, even one into the tree, stops the extraction. Runtime
// archives never place entries through their own links.
//
// Directories already made or found real are remembered, so an archive of
// thousands of files in a few hundred directories costs one lookup per file.
// They stay real: no entry removes a directory or puts a link in its place.
class DirMaker {
 public:
  explicit DirMaker(std::string destination) : dest_(std::move(destination)) {}

  // The destination itself may sit behind links (a symlinked /tmp); only what
  // lies below it is checked.
  Result<> start() {
    if (auto r = makeDirs(dest_); !r) return r;
    known_.insert(dest_);
    return {};
  }
  // Makes `dir` and its missing parents as real directories.
  Result<> ensure(const std::string& dir, std::string_view raw) { return walk(dir, raw, true); }
  // Checks the part of `dir` that exists, making nothing.
  Result<> check(const std::string& dir, std::string_view raw) { return walk(dir, raw, false); }

 private:
  Result<> walk(const std::string& dir, std::string_view raw, bool make) {
    if (known_.count(dir)) return {};
    std::vector<std::string> unknown;  // deepest first
    for (std::string p = dir; !known_.count(p); p = dirName(p)) {
      if (p == "/" || p == ".") return unsafePath(raw);  // not below the destination
      unknown.push_back(p);
    }
    for (auto it = unknown.rbegin(); it != unknown.rend(); ++it) {
      const std::string& p = *it;
      if (make) {
        // 0755 as makeDirs uses, whatever the archive says or the umask allows.
        if (::mkdir(p.c_str(), 0755) == 0) {
          known_.insert(p);
          continue;
        }
        if (errno != EEXIST) return pathError("mkdir", p, lastError());
      }
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) {
        if (!make && errno == ENOENT) return {};
        return pathError("stat", p, lastError());
      }
      if (S_ISLNK(st.st_mode)) return unsafePath(raw);
      if (!S_ISDIR(st.st_mode)) return pathError("mkdir", p, errnoCode(ENOTDIR));
      known_.insert(p);
    }
    return {};
  }

  std::string dest_;
  std::unordered_set<std::string> known_;
};

// Links are judged when they are made, and again once the archive is done
// (see dropLinksLeadingOut), so they are remembered here.
Result<> placeSymlink(const std::string& cleanDest, const std::string& target,
                      const char* linkText, std::string_view raw, DirMaker& dirs,
                      std::vector<std::string>& links) {
  const std::string parent = dirName(target);
  if (auto r = dirs.check(parent, raw); !r) return r;
  if (!isSafeSymlink(cleanDest, target, linkText)) return {};
  if (auto r = dirs.ensure(parent, raw); !r) return r;
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    // A directory stays: links judged earlier may lead through it, and a link
    // in its place could send them anywhere.
    if (S_ISDIR(st.st_mode)) return {};
    ::unlink(target.c_str());
  }
  int rc;
  do {
    rc = ::symlink(linkText, target.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Some file systems (FAT on a USB stick, some network mounts) refuse
    // links; a copy of what the link names keeps the tree usable there.
    ::unlink(target.c_str());
    (void)copySymlinkTarget(target, linkText);
    return {};
  }
  links.push_back(target);
  return {};
}

std::optional<std::string> readLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<size_t>(n) == sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// A link judged safe when it was made can point out later: a link it leads
// through may have been replaced by another link, or a file on its way by a
// link. So every link this extraction made is judged again on the finished
// tree, and removed if it now leads out. Removing one can leave another
// dangling with ".." after the gap, which is judged unsafe too, hence the
// repeat until nothing changes.
void dropLinksLeadingOut(const std::string& cleanDest, std::vector<std::string>& links) {
  for (bool removed = true; removed;) {
    removed = false;
    for (std::string& link : links) {
      if (link.empty()) continue;
      auto text = readLink(link);
      if (text && isSafeSymlink(cleanDest, link, *text)) continue;
      // Not a link any more (a later entry replaced it), or one leading out.
      if (text) {
        ::unlink(link.c_str());
        removed = true;
      }
      link.clear();
    }
  }
}

ArchivePtr newReader(ArchiveFormat format) {
  ArchivePtr a(archive_read_new());
  if (!a) return a;
  if (format == ArchiveFormat::Tar) {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  } else {
    archive_read_support_format_zip_seekable(a.get());
  }
  return a;
}

// archive_read_open_fd leaves the descriptor open; the caller owns it.
Result<ArchivePtr> openReader(int fd, ArchiveFormat format) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail("seek archive: " + lastError().message());
  ArchivePtr a = newReader(format);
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

// What one extraction shares between its entries.
struct Extraction {
  std::string cleanDest;
  DirMaker dirs;
  ExpansionBudget budget;
  std::vector<std::string> links;  // made by this extraction, judged again at the end
};

Result<> extractTarEntry(archive* a, archive_entry* e, const std::string& target,
                         std::string_view raw, Extraction& x) {
  // Hard links are never made, not even the pax kind that carries data of its
  // own (libarchive reports that one as a regular file with a link name).
  if (archive_entry_hardlink(e)) return {};
  switch (archive_entry_filetype(e)) {
    case AE_IFREG: {
      if (auto r = x.dirs.ensure(dirName(target), raw); !r) return r;
      return writeEntryFile(a, e, target, archive_entry_perm(e) & 0777, x.budget);
    }
    case AE_IFDIR:
      return x.dirs.ensure(target, raw);
    case AE_IFLNK: {
      const char* linkText = archive_entry_symlink(e);
      if (!linkText) linkText = archive_entry_symlink_utf8(e);
      if (!linkText) return {};
      return placeSymlink(x.cleanDest, target, linkText, raw, x.dirs, x.links);
    }
    default:
      // Devices, FIFOs and sockets have no place in a Python tree.
      return {};
  }
}

Result<> extractTarEntries(archive* a, Extraction& x) {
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
    if (auto counted = x.budget.takeEntry(); !counted) return counted;
    auto target = placeFor(raw, top, x.cleanDest, ArchiveFormat::Tar);
    if (!target) return tl::unexpected(target.error());
    if (!*target) continue;
    if (auto r = extractTarEntry(a, *entry, **target, raw, x); !r) return r;
  }
}

Result<> extractTar(int fd, const std::string& destination, int64_t limit) {
  std::string cleanDest = cleanPath(destination);
  auto reader = openReader(fd, ArchiveFormat::Tar);
  if (!reader) return tl::unexpected(reader.error());
  Extraction x{cleanDest, DirMaker(cleanDest), ExpansionBudget(limit), {}};
  if (auto r = x.dirs.start(); !r) return r;
  auto done = extractTarEntries(reader->get(), x);
  // Also when an entry stopped the extraction: the caller may keep the tree.
  dropLinksLeadingOut(cleanDest, x.links);
  return done;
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
  auto reader = openReader(fd, ArchiveFormat::Zip);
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
                         std::string_view raw, Extraction& x) {
  if (archive_entry_filetype(e) == AE_IFDIR) return x.dirs.ensure(target, raw);
  if (auto r = x.dirs.ensure(dirName(target), raw); !r) return r;
  // Permission bits only, as on the tar road: no setuid, setgid or sticky bit.
  mode_t mode = archive_entry_mode(e) & 0777;
  // A link stored in a zip becomes a file holding the link text: links from
  // zips are never trusted.
  if (archive_entry_filetype(e) == AE_IFLNK) {
    const char* text = archive_entry_symlink(e);
    if (!text) text = archive_entry_symlink_utf8(e);
    return writeEntryFile(a, e, target, mode, x.budget, text ? text : "");
  }
  return writeEntryFile(a, e, target, mode, x.budget);
}

}  // namespace

int64_t expansionLimit(int64_t archiveSize) {
  constexpr int64_t kGiB = int64_t(1) << 30;
  constexpr int64_t kRatio = 16;
  if (archiveSize > (INT64_MAX - kGiB) / kRatio) return INT64_MAX;
  return kRatio * std::max<int64_t>(archiveSize, 0) + kGiB;
}

Result<> extractArchive(const std::string& archivePath, const std::string& destination,
                        int64_t limit) {
  FileDescriptor fd(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return pathError("open", archivePath, lastError());
  return extractArchive(fd.get(), endsWith(toLower(archivePath), ".zip"), destination, limit);
}

Result<> extractArchive(int fd, bool zip, const std::string& destination, int64_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("stat archive: " + lastError().message(), lastError());
  if (limit <= 0) limit = expansionLimit(st.st_size);
  if (zip) return extractZip(fd, st.st_size, destination, limit);
  return extractTar(fd, destination, limit);
}

Result<> extractZip(int fd, int64_t size, const std::string& destination, int64_t limit) {
  auto top = zipTopLevel(fd, size);
  if (!top) return tl::unexpected(top.error());
  std::string cleanDest = cleanPath(destination);
  // The central directory is small, so a second open costs next to nothing.
  auto reader = openReader(fd, ArchiveFormat::Zip);
  if (!reader) return tl::unexpected(reader.error());
  archive* a = reader->get();
  Extraction x{cleanDest, DirMaker(cleanDest), ExpansionBudget(limit > 0 ? limit : expansionLimit(size)), {}};
  if (auto r = x.dirs.start(); !r) return r;
  for (;;) {
    auto entry = nextEntry(a);
    if (!entry) return tl::unexpected(entry.error());
    if (!*entry) return {};
    if (auto counted = x.budget.takeEntry(); !counted) return counted;
    const char* raw = entryName(*entry);
    auto target = placeFor(raw, *top, cleanDest, ArchiveFormat::Zip);
    if (!target) return tl::unexpected(target.error());
    if (!*target) continue;
    if (auto r = extractZipEntry(a, *entry, **target, raw, x); !r) return r;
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

// True when the resolved path `p` is `root` or lies below it. Anything named
// with two leading dots right under root counts as outside too; no runtime
// archive has such names ("..lib"), and being strict there costs nothing.
bool staysInside(const std::string& root, const std::string& p) {
  if (p == root) return true;
  const size_t prefix = root == "/" ? 1 : root.size() + 1;
  if (p.size() <= prefix || p.compare(0, root.size(), root) != 0 || p[prefix - 1] != '/') {
    return false;
  }
  return p.compare(prefix, 2, "..") != 0;
}

// Links followed while judging one link text; the kernel gives up at 40 too.
constexpr int kMaxLinksFollowed = 40;

// Where `text`, read from the real directory `current`, leads on disk: element
// by element as the kernel walks it, reading each link met on the way, with
// nothing cleaned lexically first ("c/.." is not "." when c is a link).
// nullopt when the walk would step above `realDest`, even for a moment (a
// link that climbs out and back in names the destination's own name, which
// changes when the finished tree is moved into place), or cannot be followed.
std::optional<std::string> landingOf(const std::string& realDest, std::string current,
                                     const std::string& text) {
  std::vector<std::string> pending;  // next element at the back
  auto push = [&pending](std::string_view t) {
    auto parts = splitPath(t);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.emplace_back(*it);
  };
  push(text);
  int followed = 0;
  while (!pending.empty()) {
    std::string elem = std::move(pending.back());
    pending.pop_back();
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (current == realDest) return std::nullopt;
      current = dirName(current);
      continue;
    }
    std::string next = current == "/" ? "/" + elem : current + "/" + elem;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::nullopt;
      // Nothing there yet. What follows may only add names: a later entry can
      // make the missing element a link, and a ".." after it would then climb
      // from wherever that link leads.
      for (current = std::move(next); !pending.empty(); pending.pop_back()) {
        const std::string& rest = pending.back();
        if (rest == "..") return std::nullopt;
        if (!rest.empty() && rest != ".") current += "/" + rest;
      }
      return current;
    }
    if (S_ISLNK(st.st_mode)) {
      // A link's text counts from the link's own directory, `current`.
      auto inner = readLink(next);
      if (!inner || startsWith(*inner, "/") || ++followed > kMaxLinksFollowed) return std::nullopt;
      push(*inner);
      continue;
    }
    // Nothing leads on through a file; a later entry could replace it with a
    // link that does.
    if (!S_ISDIR(st.st_mode) && !pending.empty()) return std::nullopt;
    current = std::move(next);
  }
  return current;
}

}  // namespace

bool isSafeSymlink(const std::string& destination, const std::string& target,
                   const std::string& linkText) {
  if (startsWith(linkText, "/")) return false;
  std::string cleanDest = cleanPath(destination);
  std::string realDest = realPath(cleanDest).value_or(cleanDest);
  auto realTargetDir = realPath(dirName(target));
  if (!realTargetDir || !staysInside(realDest, *realTargetDir)) return false;
  auto landing = landingOf(realDest, *realTargetDir, linkText);
  return landing && staysInside(realDest, *landing);
}

Result<> copySymlinkTarget(const std::string& target, const std::string& linkText) {
  // Joined, not cleaned: the kernel then walks the text as the link check
  // did, where cleaning could turn "l/../x" into a path the check never saw.
  auto data = readFile(dirName(target) + "/" + linkText);
  if (!data) return tl::unexpected(data.error());
  FileDescriptor fd(openForWrite(target, 0755));
  if (fd.get() < 0) return pathError("open", target, lastError());
  if (auto w = writeAll(fd.get(), data->data(), data->size(), target); !w) return w;
  if (::close(fd.release()) != 0) return pathError("close", target, lastError());
  return {};
}
