/*
 * Unpacks a zip with libarchive in two stages, so that the destination changes only after the
 * whole archive has been read. extractBrowserZip makes a staging directory, extractInto fills it,
 * and moveEntries renames the results into place. Each entry's name goes through placeFor, which
 * strips a wrapping folder and refuses paths that lead outside, before extractEntry writes
 * anything. The staging directory is removed after success and failure alike.
 */
#include "browser/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string_view>

#include "common/fs.h"
#include "common/text.h"

namespace {

// archive_read_free closes the file as well, so an early return needs no cleanup of its own.
struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ZipReader = std::unique_ptr<archive, ArchiveFree>;

tl::unexpected<Error> archiveError(archive* a, const std::string& path) {
  const char* msg = archive_error_string(a);
  return fail(path + ": " + (msg ? msg : "zip read failed"));
}

tl::unexpected<Error> unsafePath(std::string_view raw) {
  return fail("unsafe path in archive: " + std::string(raw));
}

Result<ZipReader> openZip(const std::string& path) {
  ZipReader a(archive_read_new());
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK)
    return archiveError(a.get(), path);
  return a;
}

// The current entry, nullptr at the end of the archive.
Result<archive_entry*> nextEntry(archive* a, const std::string& path) {
  archive_entry* e = nullptr;
  int r = archive_read_next_header(a, &e);
  if (r == ARCHIVE_EOF) return nullptr;
  // A warning still yields a usable entry. ARCHIVE_FAILED and ARCHIVE_FATAL are lower numbers than
  // ARCHIVE_WARN and stop the extraction.
  if (r < ARCHIVE_WARN) return archiveError(a, path);
  return e;
}

// The view points into the entry's own storage and is good only until the next header is read, so
// callers copy what they keep. The UTF-8 form is tried when the name has no form in the current
// locale.
std::string_view entryName(archive_entry* e) {
  const char* name = archive_entry_pathname(e);
  if (!name) name = archive_entry_pathname_utf8(e);
  return name ? name : "";
}

std::string_view dropDotSlash(std::string_view name) {
  return startsWith(name, "./") ? name.substr(2) : name;
}

// The first folder met in entry order, or "" when no name has one: "pkg/bin/x" gives "pkg". Later
// entries are not compared with it; those outside that folder keep their full path in placeFor.
Result<std::string> topLevelName(const std::string& zipPath) {
  auto reader = openZip(zipPath);
  if (!reader) return tl::unexpected(reader.error());
  for (;;) {
    auto entry = nextEntry(reader->get(), zipPath);
    if (!entry) return tl::unexpected(entry.error());
    if (!*entry) return std::string();
    std::string_view name = dropDotSlash(entryName(*entry));
    if (size_t slash = name.find('/'); slash != std::string_view::npos && slash > 0)
      return std::string(name.substr(0, slash));
  }
}

// The entry's place below `cleanDir`; nullopt for names that stand for the top level.
Result<std::optional<std::string>> placeFor(std::string_view raw, const std::string& top,
                                            const std::string& cleanDir) {
  std::string_view name = dropDotSlash(raw);
  // With top "pkg", "pkg/bin/x" becomes "bin/x" but "pkgs/x" stays whole, as a slash must follow
  // the prefix. The size test keeps that index in range.
  if (!top.empty() && name.size() > top.size() && name[top.size()] == '/' && startsWith(name, top))
    name.remove_prefix(top.size() + 1);
  while (startsWith(name, "/")) name.remove_prefix(1);
  while (endsWith(name, "/")) name.remove_suffix(1);
  if (name.empty() || name == ".") return std::nullopt;
  // Looks for ".." as a path component: "a/../b" is refused, "a..b" is not.
  if (name == ".." || startsWith(name, "../") || name.find("/../") != std::string_view::npos)
    return unsafePath(raw);
  std::string target = joinPath(cleanDir, name);
  // The added slash matters: without it "/x/browser2" would count as lying below "/x/browser".
  if (!startsWith(target, cleanDir + "/")) return unsafePath(raw);
  return target;
}

Result<> extractEntry(archive* a, archive_entry* e, const std::string& target,
                      const std::string& binary) {
  if (archive_entry_filetype(e) == AE_IFDIR) return makeDirs(target);
  // An archive need not list its folders, so a file's parent is made on demand.
  if (auto made = makeDirs(dirName(target)); !made) return made;
  // Modes stored in the archive are not used: the binary's name, at whatever depth, gets 0755.
  // Anything but a directory becomes a regular file, so a symlink entry creates no link.
  return writeZipEntry(a, target, baseName(target) == binary ? 0755 : 0644);
}

Result<> copyEntry(archive* zip, int fd, const std::string& path) {
  char buf[65536];
  for (;;) {
    la_ssize_t n = archive_read_data(zip, buf, sizeof buf);
    // Warnings are negative too, so here they fail the copy, although nextEntry lets them pass.
    if (n < 0) return archiveError(zip, path);
    if (n == 0) return {};
    if (auto w = writeAll(fd, buf, static_cast<size_t>(n), path); !w) return w;
  }
}

}  // namespace

Result<> writeZipEntry(archive* zip, const std::string& target, unsigned mode) {
  // Written beside the target and renamed over it: a browser still running from the
  // old file keeps it, and a failure never leaves a half-written executable.
  std::string part = dirName(target);
  // "/d/lightpanda" gives "/d/.lightpanda.XXXXXX", whose X's mkostemp fills in place. Sharing the
  // directory keeps the later rename within one filesystem.
  part.append("/.").append(baseName(target)).append(".XXXXXX");
  FileDescriptor fd(::mkostemp(part.data(), O_CLOEXEC));
  if (fd.get() < 0) return pathError("create", part, lastError());
  auto written = copyEntry(zip, fd.get(), part);
  // mkostemp creates the file as 0600. The mode is set before the rename so that the target never
  // appears without it, and fchmod ignores the umask.
  if (written && ::fchmod(fd.get(), mode) != 0) written = pathError("chmod", part, lastError());
  if (written && ::close(fd.release()) != 0) written = pathError("close", part, lastError());
  if (written && ::rename(part.c_str(), target.c_str()) != 0) {
    // Saved first, since building the message could change errno.
    auto err = lastError();
    written = fail("rename " + part + " " + target + ": " + err.message(), err);
  }
  if (!written) (void)removeFile(part);
  return written;
}

namespace {

Result<> extractInto(const std::string& zipPath, const std::string& dir, const std::string& binary) {
  auto top = topLevelName(zipPath);
  if (!top) return tl::unexpected(top.error());
  // The first pass has already consumed headers and a reader does not rewind, so the entries are
  // read through a new one.
  auto reader = openZip(zipPath);
  if (!reader) return tl::unexpected(reader.error());
  // placeFor tests targets by text prefix, which needs the directory in its cleaned form.
  std::string cleanDir = cleanPath(dir);
  for (;;) {
    auto entry = nextEntry(reader->get(), zipPath);
    if (!entry) return tl::unexpected(entry.error());
    if (!*entry) return {};
    auto target = placeFor(entryName(*entry), *top, cleanDir);
    if (!target) return tl::unexpected(target.error());
    if (!*target) continue;
    if (auto r = extractEntry(reader->get(), *entry, **target, binary); !r) return r;
  }
}

// Moves every entry of `from` into `to`, each in one step (a directory in the way of
// a new one goes first).
Result<> moveEntries(const std::string& from, const std::string& to) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(from.c_str()), ::closedir);
  if (!d) return pathError("open", from, lastError());
  while (const dirent* entry = ::readdir(d.get())) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string source = joinPath(from, name), target = joinPath(to, name);
    struct stat st {};
    // rename cannot put a file over a directory, nor a directory over one that has contents. lstat
    // keeps a link to a directory from being followed here. Names in `to` with no counterpart in
    // `from` stay.
    if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) (void)removeAll(target);
    if (::rename(source.c_str(), target.c_str()) != 0) return pathError("rename", source, lastError());
  }
  return {};
}

}  // namespace

Result<> extractBrowserZip(const std::string& zipPath, const std::string& dir,
                           const std::string& binary) {
  // Unpacked beside the install and moved in only when whole: an archive refused
  // halfway (a name that leaves the directory, a broken entry) leaves the earlier
  // install as it was.
  if (auto made = makeDirs(dir); !made) return made;
  // Inside `dir`, so that moveEntries can rename instead of copying across filesystems.
  std::string staging = joinPath(dir, ".unpack-XXXXXX");
  if (!::mkdtemp(staging.data())) return pathError("create", staging, lastError());
  auto extracted = extractInto(zipPath, staging, binary);
  if (extracted) extracted = moveEntries(staging, cleanPath(dir));
  (void)removeAll(staging);
  return extracted;
}
