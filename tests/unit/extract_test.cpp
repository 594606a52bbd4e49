/*
 * Unpacks archives into temporary directories and compares what lands on disk with what should. A
 * test lists Entry values, tarBytes or zipBytes encodes them, writeArchive stores the bytes, and
 * extractArchive unpacks them, mostly through the fixture's extract. The outcome is read back as
 * sets of strings: tree shows the destination, while outside and linksLeadingOut show what got
 * past it. Tables of cases go through runCases, which wipes the destination before each case and
 * not after, so the last case's tree is still there for further checks. Link judging and the copy
 * fallback are also tested directly, on trees made by hand.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/extract.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// tarBytes can write all of these, but zipBytes knows only files, directories and symbolic links
// and would store any other kind as a regular file.
enum class Kind { File, Dir, Symlink, Hardlink, Fifo, CharDev };

// For links `data` is the link text (or the hard link's target name).
struct Entry {
  std::string name;
  Kind kind = Kind::File;
  unsigned mode = 0644;
  std::string data;
  std::string hardlinkBody = {};  // pax lets a hard link carry content of its own
};

// The name is passed on as given. tarBytes does not add a trailing slash, so "python" and
// "python/" make different archives, while zipBytes appends a slash that is absent.
Entry dir(std::string name, unsigned mode = 0755) { return {std::move(name), Kind::Dir, mode, ""}; }
Entry file(std::string name, std::string data = "x", unsigned mode = 0644) {
  return {std::move(name), Kind::File, mode, std::move(data)};
}
Entry link(std::string name, std::string text) {
  return {std::move(name), Kind::Symlink, 0777, std::move(text)};
}

enum class Format { TarGz, Zip };

// The width includes the closing NUL, which is not part of the result: octal(0755, 8) gives the
// seven digits "0000755", and the eighth byte stays the zero the block was filled with. Digits are
// set from the right, and those that do not fit are dropped.
std::string octal(uint64_t v, size_t width) {
  std::string s(width - 1, '0');
  for (size_t i = width - 1; i-- > 0; v >>= 3) s[i] = static_cast<char>('0' + (v & 7));
  return s;
}

// Overwrites as many bytes as the field has, so the block keeps its length as long as the field
// ends inside it.
void put(std::string& block, size_t at, const std::string& field) {
  block.replace(at, field.size(), field);
}

char tarType(Kind k) {
  switch (k) {
    case Kind::File: return '0';
    case Kind::Hardlink: return '1';
    case Kind::Symlink: return '2';
    case Kind::CharDev: return '3';
    case Kind::Dir: return '5';
    case Kind::Fifo: return '6';
  }
  return '0';
}

// Plain ustar, written by hand so that names reach the archive byte for byte
// (absolute names and ".." included), as in a hostile archive.
std::string tarBytes(const std::vector<Entry>& entries) {
  std::string out;
  for (const Entry& e : entries) {
    // The name field of the header holds 100 bytes and no long-name extension is written, so a
    // test's names have to stay below that.
    EXPECT_LT(e.name.size(), 100u) << e.name;
    // A hard link's data is already taken by the target name, so its content comes from its own
    // field.
    const std::string& body = e.kind == Kind::Hardlink ? e.hardlinkBody : e.data;
    // Only these kinds announce a size. A reader skips that many bytes to find the next header, so
    // the size field and the bytes appended below must agree.
    const bool hasData = e.kind == Kind::File || e.kind == Kind::Hardlink;
    std::string h(512, '\0');
    put(h, 0, e.name);
    put(h, 100, octal(e.mode, 8));
    put(h, 108, octal(0, 8));
    put(h, 116, octal(0, 8));
    put(h, 124, octal(hasData ? body.size() : 0, 12));
    put(h, 136, octal(1700000000, 12));
    // The checksum is defined over the header with its own field full of spaces, so they must be
    // in place before the sum is taken. Six digits then replace the first six, and the two spaces
    // left end the number.
    put(h, 148, std::string(8, ' '));
    h[156] = tarType(e.kind);
    if (e.kind == Kind::Symlink || e.kind == Kind::Hardlink) put(h, 157, e.data);
    // The literal is split so that "\0" does not swallow the two zeros as one octal escape, and
    // the length is given because the string would otherwise end at the NUL.
    put(h, 257, std::string("ustar\0" "00", 8));
    put(h, 329, octal(e.kind == Kind::CharDev ? 1 : 0, 8));
    put(h, 337, octal(e.kind == Kind::CharDev ? 3 : 0, 8));
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    put(h, 148, octal(sum, 7));
    out += h;
    if (hasData) {
      out += body;
      // Pads the body to whole 512-byte blocks: 1 byte gets 511 zeros, and the outer remainder
      // turns 512 into 0 when the body already fits.
      out.append((512 - body.size() % 512) % 512, '\0');
    }
  }
  // Two zero blocks end a tar, so an empty list still gives a well-formed archive of 1024 bytes.
  out.append(1024, '\0');
  return out;
}

// The window bits choose the wrapping as well: 15 + 16 writes a gzip header and trailer, and -15
// writes the bare deflate stream that a zip member holds.
std::string deflateBytes(const std::string& data, int windowBits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // With room for the worst case, one call with Z_FINISH has to reach the end of the stream, so no
  // loop is needed. The string is cut to the real length afterwards.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string gzipBytes(const std::string& data) { return deflateBytes(data, 15 + 16); }

// Appends the low byte first: le(out, 0x5821, 2) adds 0x21 and then 0x58. Bits above the given
// number of bytes are lost.
void le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i, v >>= 8) out += static_cast<char>(v & 0xff);
}

// A zip as Info-ZIP writes it on Unix: file type and permission bits in the
// upper half of the external attributes, links stored as their text.
std::string zipBytes(const std::vector<Entry>& entries) {
  std::string out, central;
  for (const Entry& e : entries) {
    std::string name = e.name;
    unsigned type = S_IFREG;
    if (e.kind == Kind::Dir) {
      type = S_IFDIR;
      // In a zip the trailing slash marks a directory, so it is added when the entry's name lacks
      // it.
      if (name.empty() || name.back() != '/') name += '/';
    } else if (e.kind == Kind::Symlink) {
      type = S_IFLNK;
    }
    const std::string raw = e.kind == Kind::Dir ? std::string() : e.data;
    // Empty content is written as method 0 with no bytes, because even an empty deflate stream
    // would take some.
    const bool deflated = !raw.empty();
    const std::string stored = deflated ? deflateBytes(raw, -15) : raw;
    // The checksum covers the content before compression.
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uInt>(raw.size())));
    // The central record points back to the member's local header, so the position is taken before
    // anything of this member is appended.
    const uint64_t offset = out.size();
    // The local header and the central record share this run of fields in the same order. The
    // central record has a "made by" field before it and more fields after it, and the local
    // header goes straight on to the name.
    auto common = [&](std::string& h) {
      le(h, 20, 2);                // version needed
      le(h, 0, 2);                 // flags
      le(h, deflated ? 8 : 0, 2);  // method
      le(h, 0, 2);                 // time
      le(h, 0x5821, 2);            // date
      le(h, crc, 4);
      le(h, stored.size(), 4);
      le(h, raw.size(), 4);
      le(h, name.size(), 2);
      le(h, 0, 2);  // extra length
    };
    le(out, 0x04034b50, 4);
    common(out);
    out += name;
    out += stored;
    le(central, 0x02014b50, 4);
    le(central, (3 << 8) | 20, 2);  // made by Unix
    common(central);
    le(central, 0, 2);  // comment length
    le(central, 0, 2);  // disk
    le(central, 0, 2);  // internal attributes
    // The mode goes into the upper 16 bits: a regular file with 0644 is 0x81a4 and gives
    // 0x81a40000. Directories also get 0x10, the DOS directory flag.
    le(central, (uint64_t(type | e.mode) << 16) | (e.kind == Kind::Dir ? 0x10 : 0), 4);
    le(central, offset, 4);
    central += name;
  }
  // Taken before the central directory is appended, since the end record needs both where it
  // starts and how long it is.
  const uint64_t cdOffset = out.size();
  out += central;
  le(out, 0x06054b50, 4);
  le(out, 0, 4);
  // The count appears twice, once for this disk and once for the whole archive, and there is only
  // one disk.
  le(out, entries.size(), 2);
  le(out, entries.size(), 2);
  le(out, central.size(), 4);
  le(out, cdOffset, 4);
  le(out, 0, 2);
  return out;
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void writeArchive(const std::string& path, const std::vector<Entry>& entries,
                  Format format = Format::TarGz) {
  writeBytes(path, format == Format::Zip ? zipBytes(entries) : gzipBytes(tarBytes(entries)));
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A given seed yields the same bytes in each run, and random bytes hardly compress, so archives
// made from them stay large.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

unsigned permOf(const std::string& path) {
  // lstat reports a link itself and not its target. The mask keeps the setuid, setgid and sticky
  // bits, so one that survived extraction would fail a comparison with a plain mode.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every entry below `dir`, without following links: "d/" for directories,
// "l -> text" for links, plain names for the rest.
std::set<std::string> tree(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // A destination that was never created counts as an empty tree.
  if (!fs::exists(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(dir).string();
    // Links have to be tested first: is_directory follows them, so a link to a directory would
    // otherwise be listed as "d/".
    if (it->is_symlink()) {
      out.insert(rel + " -> " + fs::read_symlink(it->path()).string());
    } else if (it->is_directory()) {
      out.insert(rel + "/");
    } else {
      out.insert(rel);
    }
  }
  return out;
}

// Links below `dir` that resolve, through whatever chain, to a place outside
// it; dangling links resolve nowhere and are left out.
std::set<std::string> linksLeadingOut(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  // Both sides are made canonical, so a temporary directory that is itself reached through a link
  // does not look like an escape.
  const fs::path real = fs::canonical(dir);
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_symlink()) continue;
    fs::path lands = fs::canonical(it->path(), ec);
    // Links that dangle or loop cannot be resolved and end up here.
    if (ec) continue;
    auto rel = lands.lexically_relative(real);
    // A link landing on the parent of the tree gives "..", one landing on the tree itself gives
    // ".", which counts as inside.
    if (rel.empty() || *rel.begin() == "..") out.insert(it->path().string() + " -> " + lands.string());
  }
  return out;
}

std::string describe(const std::vector<Entry>& entries) {
  std::string s;
  for (const Entry& e : entries) s += (s.empty() ? "" : ", ") + e.name;
  return "[" + s + "]";
}

struct Case {
  const char* what;
  std::vector<Entry> entries;
  std::string error;  // empty: extraction succeeds
  // Compared with tree(dest_) only when extraction should succeed, so cases with an error leave it
  // empty.
  std::set<std::string> want;
};

// The destination sits two levels below a private root, so that names and
// links climbing one or two levels out land where the test can see them.
class ExtractFixture : public testing::Test {
 protected:
  void SetUp() override {
    // Comes first, so that the directories made below get known modes too.
    oldUmask_ = ::umask(022);
    root_ = makeTemp();
    // Archives live under their own root, because outside() would otherwise report them as strays
    // next to the destination.
    work_ = makeTemp();
    box_ = root_ + "/box";
    dest_ = box_ + "/dest";
    fs::create_directories(box_);
    archive_ = work_ + "/runtime.tar.gz";
  }
  void TearDown() override {
    fs::remove_all(root_);
    fs::remove_all(work_);
    ::umask(oldUmask_);
  }

  static std::string makeTemp() {
    std::string tmpl = (fs::temp_directory_path() / "extract-test-XXXXXX").string();
    // mkdtemp fills in the X's inside the string itself, so tmpl holds the finished path.
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    return tmpl;
  }

  // Whatever exists next to the destination or next to its parent.
  std::set<std::string> outside() const {
    std::set<std::string> out;
    // The two loops each leave out the one name that belongs there: box under the root, and dest
    // under box.
    for (const auto& e : fs::directory_iterator(root_)) {
      if (e.path().filename() != "box") out.insert(e.path().string());
    }
    for (const auto& e : fs::directory_iterator(box_)) {
      if (e.path().filename() != "dest") out.insert(e.path().string());
    }
    return out;
  }

  Result<> extract(const std::vector<Entry>& entries, Format format = Format::TarGz) {
    // The suffix matters, since extractArchive picks the zip or the tar reader by the file's name.
    std::string path = format == Format::Zip ? work_ + "/runtime.zip" : archive_;
    writeArchive(path, entries, format);
    return extractArchive(path, dest_);
  }

  // Each case starts from a missing destination; whatever the outcome, nothing
  // may appear beside it.
  void runCases(const std::vector<Case>& cases, Format format) {
    // A failing ASSERT in this loop leaves runCases and skips the remaining cases, but the test
    // that called it carries on with its next statement.
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " " + describe(c.entries));
      fs::remove_all(dest_);
      auto r = extract(c.entries, format);
      if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(tree(dest_), c.want);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
      }
      // Checked after refusals as well, because entries unpacked before the stop may already have
      // done harm.
      EXPECT_EQ(outside(), std::set<std::string>{});
      EXPECT_EQ(linksLeadingOut(dest_), std::set<std::string>{});
      // Removes strays, so that one failing case is not reported again by those after it.
      for (const auto& p : outside()) fs::remove_all(p);
    }
  }

  // A test may point dest_ elsewhere before it calls extract, which reads these fields at that
  // moment.
  mode_t oldUmask_ = 0;
  std::string root_, work_, box_, dest_, archive_;
};

// The subclasses add nothing but a name under which the tests are grouped.
class ExtractTarTest : public ExtractFixture {};
class ExtractZipTest : public ExtractFixture {};
class IsSafeSymlinkTest : public ExtractFixture {};

// There are two ways to turn an entry down. Two dots anywhere in its name, or a path through a
// link already unpacked, stop the whole extraction. A symbolic link that leads out or has no
// directory to sit in, a hard link, a fifo or a device is dropped, and the rest is unpacked.
TEST_F(ExtractTarTest, HostileArchivesStayInsideTheDestination) {
  // Names lose the first element once it matches the top level. With "/python/x" and then
  // "python/y", the first does not begin with "python/" and keeps its element as "python/x", while
  // the second becomes "y". In the case of a link to the parent, the link is dropped, so "up"
  // becomes a real directory that holds x.
  const std::vector<Case> cases = {
      {"dot-dot element", {dir("python/"), file("python/../evil")},
       "unsafe path in archive: python/../evil", {}},
      {"dot-dot first", {file("../evil")}, "unsafe path in archive: ../evil", {}},
      {"two dots inside a name", {dir("python/"), file("python/a..b")},
       "unsafe path in archive: python/a..b", {}},
      {"dot-dot in a link's own name", {dir("python/"), link("python/../l", "x")},
       "unsafe path in archive: python/../l", {}},
      // An absolute name has an empty first element, so it never fixes the top
      // level; losing its "/" puts it under the destination.
      {"absolute name alone", {file("/etc/x")}, "", {"etc/", "etc/x"}},
      {"absolute name after top level", {dir("python/"), file("/etc/x")}, "", {"etc/", "etc/x"}},
      {"doubled slash", {dir("python/"), file("//etc/x")}, "", {"etc/", "etc/x"}},
      {"absolute name before the top level is known", {file("/python/x"), file("python/y")}, "",
       {"python/", "python/x", "y"}},
      {"absolute link", {dir("python/"), dir("python/bin/"), link("python/bin/py", "/usr/bin/python3")},
       "", {"bin/"}},
      {"link climbing out", {dir("python/"), dir("python/bin/"), link("python/bin/out", "../../outside")},
       "", {"bin/"}},
      {"link to the destination's parent, then a file through it",
       {dir("python/"), link("python/up", ".."), file("python/up/x")}, "", {"up/", "up/x"}},
      // Even a link into the tree: a later entry could repoint what it runs through.
      {"link into the tree, then a file through it",
       {dir("python/"), dir("python/sub/"), link("python/d", "sub"), file("python/d/x")},
       "unsafe path in archive: python/d/x", {}},
      {"link whose directory does not exist yet", {dir("python/"), link("python/nodir/l", "x")}, "", {}},
      {"hard link", {dir("python/"), file("python/f"), {"python/h", Kind::Hardlink, 0644, "python/f"}},
       "", {"f"}},
      {"hard link to a system file", {dir("python/"), {"python/h", Kind::Hardlink, 0644, "/etc/passwd"}},
       "", {}},
      {"hard link with content", {dir("python/"), {"python/h", Kind::Hardlink, 0644, "/etc/passwd", "body"}},
       "", {}},
      // Printed names must not drive the terminal (set its title, clear the screen).
      {"control characters in a refused name", {dir("python/"), file("python/../\x1b]0;owned\x07\x1b[2J\x7f")},
       "unsafe path in archive: python/../\\x1b]0;owned\\a\\x1b[2J\\x7f", {}},
      {"a C1 control and a stray byte", {dir("python/"), file("python/../a\xc2\x9b" "2J\xff" "z")},
       "unsafe path in archive: python/../a\\u009b2J\\xffz", {}},
      {"fifo and device", {dir("python/"), {"python/p", Kind::Fifo, 0644, ""},
                           {"python/null", Kind::CharDev, 0666, ""}, file("python/f")},
       "", {"f"}},
  };
  runCases(cases, Format::TarGz);
}

TEST_F(ExtractTarTest, TopLevelIsTheFirstUsefulElement) {
  // The top level may be a plain file. With README first, "README/y" becomes "y", "python/x" keeps
  // both elements, and README itself leaves nothing to write once its only element is gone. The
  // whole element has to match, so "python-extra/x" is not cut by "python", and "./python/a" does
  // not count as beginning with "python/".
  const std::vector<Case> cases = {
      {"no entry names a top level", {dir("./"), file("/x")}, "", {"x"}},
      {"plain file first becomes the top level", {file("README"), file("python/x"), file("README/y")},
       "", {"python/", "python/x", "y"}},
      {"sibling with a longer name is kept", {dir("python/"), file("python/a"), file("python-extra/x")},
       "", {"a", "python-extra/", "python-extra/x"}},
      {"top level without trailing slash", {dir("python"), file("python")}, "", {}},
      {"later entries do not move it", {dir("python/"), dir("other/"), file("other/x"), file("python/y")},
       "", {"other/", "other/x", "y"}},
      {"leading ./ fixes the top level", {dir("./"), file("./python/a"), file("python/b")}, "",
       {"python/", "python/a", "b"}},
      {"empty tar", {}, "", {}},
  };
  runCases(cases, Format::TarGz);
}

TEST_F(ExtractTarTest, StandaloneLayoutKeepsRelativeLinks) {
  const std::string interpreter(200'000, 'P');
  const std::vector<Entry> layout = {
      dir("python/"),
      dir("python/bin/"),
      file("python/bin/python3.14", interpreter, 0755),
      link("python/bin/python", "python3.14"),
      link("python/bin/python3", "python3.14"),
      dir("python/lib/python3.14/"),
      file("python/lib/python3.14/os.py", "import abc\n"),
  };
  // "lib/" is expected although no entry names it: it has to be made on the way to
  // "lib/python3.14/".
  const std::set<std::string> want = {
      "bin/", "bin/python -> python3.14", "bin/python3 -> python3.14", "bin/python3.14",
      "lib/", "lib/python3.14/", "lib/python3.14/os.py",
  };
  ASSERT_TRUE(extract(layout));
  EXPECT_EQ(tree(dest_), want);
  // Reading through the link shows that its relative text still resolves after the top level was
  // stripped.
  EXPECT_EQ(readAll(dest_ + "/bin/python"), interpreter);
  EXPECT_EQ(permOf(dest_ + "/bin/python3.14"), 0755u);

  // A second run over the same tree replaces the links and files in place.
  ASSERT_TRUE(extractArchive(archive_, dest_));
  EXPECT_EQ(tree(dest_), want);
}

TEST_F(ExtractTarTest, OverwritesExistingFilesAndKeepsOthers) {
  fs::create_directories(dest_ + "/bin");
  // Old content that is longer and a mode other than the archive's make both kinds of leftovers
  // visible: bytes past the new end, and 0600 kept from before.
  writeBytes(dest_ + "/bin/tool", "old content that is longer than the new one");
  ::chmod((dest_ + "/bin/tool").c_str(), 0600);
  writeBytes(dest_ + "/keep", "mine");
  ASSERT_TRUE(extract({dir("python/"), file("python/bin/tool", "new", 0755)}));
  EXPECT_EQ(readAll(dest_ + "/bin/tool"), "new");
  EXPECT_EQ(permOf(dest_ + "/bin/tool"), 0755u);
  EXPECT_EQ(readAll(dest_ + "/keep"), "mine");
}

TEST_F(ExtractTarTest, PermissionsComeFromTheHeaderWithoutSpecialBits) {
  // Each pair holds the mode in the header and the mode expected on disk. For instance, 04755
  // loses setuid and becomes 0755, and 01777 loses the sticky bit.
  const std::pair<unsigned, unsigned> modes[] = {
      {04755, 0755}, {02755, 0755}, {01777, 0777}, {0777, 0777}, {0600, 0600}, {0444, 0444},
  };
  std::vector<Entry> entries = {dir("python/"), dir("python/private/", 0700)};
  // The number in the name is the mode in decimal, so 04755 is written as "m2541". The check below
  // builds the name in the same way.
  for (auto [mode, want] : modes) entries.push_back(file("python/m" + std::to_string(mode), "x", mode));
  ASSERT_TRUE(extract(entries));
  for (auto [mode, want] : modes) EXPECT_EQ(permOf(dest_ + "/m" + std::to_string(mode)), want) << mode;
  // Directories are the exception: the 0700 in the header is ignored.
  EXPECT_EQ(permOf(dest_ + "/private"), 0755u);
}

// Sparse members store only their data runs; the holes, a trailing one too,
// must come back as zeros of the right length.
TEST_F(ExtractTarTest, SparseFilesKeepTheirHoles) {
  const std::string tree = work_ + "/python";
  fs::create_directories(tree);
  const std::string sparse = tree + "/sparse.bin";
  // 3 MiB of zeros with 5000 random bytes at 0 and at 1 MiB, so almost the whole last 2 MiB is a
  // trailing hole. The seeds differ, so two swapped runs would not go unnoticed.
  std::string want(3 << 20, '\0');
  for (size_t at : {size_t(0), size_t(1) << 20}) want.replace(at, 5000, randomBytes(5000, at + 1));
  {
    int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (size_t at : {size_t(0), size_t(1) << 20}) {
      ASSERT_EQ(::pwrite(fd, want.data() + at, 5000, static_cast<off_t>(at)), 5000);
    }
    // Extends the file to its full size without writing, which is what makes the last hole.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(want.size())), 0);
    ::close(fd);
  }
  // tarBytes cannot write sparse members, so this needs a GNU tar on the machine that runs the
  // test.
  const std::string cmd = "tar --sparse --format=gnu -czf '" + archive_ + "' -C '" + work_ + "' python";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(extractArchive(archive_, dest_));
  const std::string got = readAll(dest_ + "/sparse.bin");
  // Sizes have to match before the contents are compared, because the mismatch call below reads as
  // many bytes from want as got holds.
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "content differs from byte "
                           << (std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin());
}

// Under "umask 000" another user must still not be able to write into the tree.
TEST_F(ExtractTarTest, DirectoriesGet0755WhateverTheUmaskAndTheArchiveSay) {
  // Replaces the fixture's 022 for this test, so no permission bit is taken away by the umask.
  ScopedUmask open(0);
  // The parent "made" does not exist yet, so its mode is checked as well. "bin" has no entry of
  // its own and covers directories made only for a file.
  dest_ = box_ + "/made/dest";
  ASSERT_TRUE(extract({dir("python/", 0777), dir("python/lib/", 0777), file("python/bin/python", "x", 0755)}));
  for (const std::string& d : {box_ + "/made", dest_, dest_ + "/lib", dest_ + "/bin"}) {
    EXPECT_EQ(permOf(d), 0755u) << d;
  }
}

// A small archive must not fill the disk: plain data and a sparse file's holes
// both count against the limit, and the extraction stops before passing it.
TEST_F(ExtractTarTest, ExpansionPastTheLimitStops) {
  const std::string tree = work_ + "/python";
  fs::create_directories(tree);
  {
    int fd = ::open((tree + "/holes.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Three bytes written at 64 MiB give a file of that apparent size with almost no data, so its
    // archive is tiny.
    ASSERT_EQ(::pwrite(fd, "end", 3, 64 << 20), 3);
    ::close(fd);
  }
  const std::string sparse = work_ + "/sparse.tar.gz";
  const std::string cmd = "tar --sparse --format=gnu -czf '" + sparse + "' -C '" + work_ + "' python";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string dense = work_ + "/dense.tar.gz";
  // Each file of 600 KiB fits the 1 MiB limit alone, but together they make 1200 KiB, so only a
  // running total over all entries catches it.
  writeArchive(dense, {dir("python/"), file("python/a", std::string(600 << 10, 'a')),
                       file("python/b", std::string(600 << 10, 'b'))}, Format::TarGz);
  const std::string zip = work_ + "/dense.zip";
  writeArchive(zip, {dir("python/"), file("python/a", std::string(600 << 10, 'a')),
                     file("python/b", std::string(600 << 10, 'b'))}, Format::Zip);
  for (const std::string& archive : {sparse, dense, zip}) {
    SCOPED_TRACE(archive);
    fs::remove_all(dest_);
    auto r = extractArchive(archive, dest_, 1 << 20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "archive expands to more than 1.0 MiB, far more than any runtime; refusing it");
    int64_t written = 0;
    // file_size counts holes too, so a sparse file stretched past the limit would show here even
    // though it takes little disk space.
    for (const auto& e : fs::recursive_directory_iterator(dest_))
      if (e.is_regular_file()) written += static_cast<int64_t>(e.file_size());
    EXPECT_LE(written, 1 << 20);
  }
  // The same archives fit a limit that allows them.
  fs::remove_all(dest_);
  // 1200 KiB fits into 2 MiB.
  EXPECT_TRUE(extractArchive(dense, dest_, 2 << 20));
  // For an argument of 2 MiB the limit is 32 MiB, sixteen times as much, plus 1 GiB.
  EXPECT_EQ(expansionLimit(2 << 20), (int64_t(32) << 20) + (int64_t(1) << 30));
}

// Empty files cost no bytes but an inode each: their number is capped too, at one
// entry per 8 KiB of the limit.
TEST_F(ExtractTarTest, TooManyEntriesStop) {
  std::vector<Entry> many{dir("python/")};
  // With the directory this makes 41 entries, which is over the 32 of the first limit and under
  // the 64 of the second.
  for (int i = 0; i < 40; ++i) many.push_back(file("python/empty" + std::to_string(i), ""));
  for (Format format : {Format::TarGz, Format::Zip}) {
    const std::string archive = work_ + (format == Format::Zip ? "/many.zip" : "/many.tar.gz");
    writeArchive(archive, many, format);
    fs::remove_all(dest_);
    // 32 << 13 is 256 KiB, and at 8 KiB per entry that allows 32.
    auto r = extractArchive(archive, dest_, 32 << 13);  // room for 32 entries
    ASSERT_FALSE(r) << archive;
    EXPECT_EQ(r.error().message, "archive holds more than 32 entries, far more than any runtime; refusing it");
    fs::remove_all(dest_);
    EXPECT_TRUE(extractArchive(archive, dest_, 64 << 13)) << archive;
  }
}

TEST_F(ExtractTarTest, LinkUnderARegularFileStopsExtraction) {
  // The link needs "f" to be a directory, but a file is there. Unlike a link that is merely
  // dropped, this is an error, and entries after it are not unpacked.
  auto r = extract({dir("python/"), file("python/f"), link("python/f/l", "x"), file("python/after")});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("mkdir"), std::string::npos) << r.error().message;
  EXPECT_FALSE(fs::exists(dest_ + "/after"));
}

TEST_F(ExtractTarTest, CreatesDestinationWithParents) {
  dest_ = box_ + "/a/b/dest";
  ASSERT_TRUE(extract({dir("python/"), file("python/x", "1")}));
  EXPECT_EQ(readAll(dest_ + "/x"), "1");
}

TEST_F(ExtractTarTest, MissingArchiveReportsOpenError) {
  auto r = extractArchive(work_ + "/absent.tar.gz", dest_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "open " + work_ + "/absent.tar.gz: No such file or directory");
}

TEST_F(ExtractTarTest, DamagedArchivesFailWithTheReadersMessage) {
  // Text compresses, so flipped bytes break the deflate stream itself. (A flip
  // inside stored, incompressible data goes unnoticed: libarchive does not
  // check the gzip CRC, which is one reason the archive's SHA-256 is checked
  // before it is unpacked.)
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + " of some module\n";
  const std::vector<Entry> entries = {dir("python/"), file("python/a.py", text),
                                      file("python/blob", randomBytes(300'000, 7))};
  writeArchive(archive_, entries);
  const std::string good = readAll(archive_);
  // The uncompressed tar is kept so that it can be cut and compressed again: the gzip stream is
  // then whole and only the tar inside it ends early.
  const std::string tar = tarBytes(entries);

  struct Damage {
    const char* what;
    std::string bytes;
  };
  std::string flipped = good;
  // Offset 200 is past the gzip header, and XOR with a nonzero value is certain to change each of
  // the 16 bytes.
  for (size_t i = 0; i < 16; ++i) flipped[200 + i] ^= 0x5a;
  // The blob takes 300,032 bytes with padding and the end blocks take 1024, so cutting 200,000
  // bytes off the tar lands inside the blob.
  const Damage cases[] = {
      {"flipped bytes in compressed text", flipped},
      {"gzip stream cut short", good.substr(0, good.size() / 2)},
      {"tar cut inside a file", gzipBytes(tar.substr(0, tar.size() - 200'000))},
      {"not an archive", std::string(4096, 'z')},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    fs::remove_all(dest_);
    writeBytes(archive_, d.bytes);
    auto r = extractArchive(archive_, dest_);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message.empty());
    // The failure has to come from reading the archive, not from the check of entry names.
    EXPECT_EQ(r.error().message.find("unsafe"), std::string::npos) << r.error().message;
  }
}

TEST_F(ExtractZipTest, HostileAndOddArchives) {
  // Zips differ from tars in two ways here. An archive without a usable top level is an error,
  // where a tar with only "/x" succeeds. A symbolic link is written as a regular file holding its
  // text, so even "../../.." is kept and leads nowhere.
  const std::vector<Case> cases = {
      {"dot-dot element", {dir("python/"), file("python/../evil")},
       "unsafe path in archive: python/../evil", {}},
      {"two dots inside a name", {dir("python/"), file("python/a..b")},
       "unsafe path in archive: python/a..b", {}},
      {"absolute name", {dir("python/"), file("/etc/x")}, "", {"etc/", "etc/x"}},
      {"only absolute names", {file("/x")}, "archive has no top-level directory", {}},
      {"empty zip", {}, "archive has no top-level directory", {}},
      {"sibling kept and top level stripped", {file("python/bin/tool"), file("python-extra/x")}, "",
       {"bin/", "bin/tool", "python-extra/", "python-extra/x"}},
      // An absolute name never starts with "<top>/", so it keeps that element.
      {"top level fixed by a later entry", {file("/python/x"), file("python/y")}, "",
       {"python/", "python/x", "y"}},
      {"link becomes a file", {dir("python/"), link("python/bin/python", "python3.14")}, "",
       {"bin/", "bin/python"}},
      {"link text pointing outside stays a file", {dir("python/"), link("python/escape", "../../..")},
       "", {"escape"}},
  };
  runCases(cases, Format::Zip);
}

TEST_F(ExtractZipTest, EndRecordDecidesBetweenEmptyAndBroken) {
  // Without entries, zipBytes returns just the 22-byte end record, so the offsets patched below
  // count from its start.
  const std::string end = zipBytes({});
  std::string withComment = end;
  // Byte 20 is the low byte of the comment length and has to equal the length of "hello".
  withComment[20] = 5;
  withComment += "hello";
  std::string claimsEntries = end;
  // Bytes 8 and 10 are the low bytes of the two entry counts. They now promise three records,
  // although the central directory is empty.
  claimsEntries[8] = claimsEntries[10] = 3;
  const std::pair<const char*, std::string> cases[] = {
      {"empty", end},
      {"empty with a comment", withComment},
      {"entries promised but missing", claimsEntries},
      {"not a zip", std::string(100, 'z')},
      {"zero bytes", ""},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    writeBytes(work_ + "/runtime.zip", bytes);
    auto r = extractArchive(work_ + "/runtime.zip", dest_);
    ASSERT_FALSE(r);
    // The label decides what is expected: cases whose label begins with "empty" must give the
    // top-level message, and the others must fail with a different one. Renaming a case can
    // therefore change what it tests.
    const bool empty = std::string_view(what).starts_with("empty");
    EXPECT_EQ(r.error().message == "archive has no top-level directory", empty) << r.error().message;
  }
}

TEST_F(ExtractZipTest, LinkEntryHoldsTheLinkText) {
  ASSERT_TRUE(extract({dir("python/"), link("python/bin/python", "python3.14")}, Format::Zip));
  EXPECT_EQ(readAll(dest_ + "/bin/python"), "python3.14");
  // symlink_status does not follow links, so a link to a regular file would not pass.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest_ + "/bin/python")));
}

TEST_F(ExtractZipTest, PermissionsWithoutSpecialBits) {
  // Half a million random bytes hardly shrink, so the member is large in compressed form too.
  const std::string big = randomBytes(500'000, 3);
  ASSERT_TRUE(extract({dir("python/"), file("python/suid", "s", 04755), file("python/sticky", "t", 01777),
                       file("python/sgid", "g", 02711), file("python/plain", big, 0640),
                       dir("python/d/", 0700)},
                      Format::Zip));
  EXPECT_EQ(permOf(dest_ + "/suid"), 0755u);
  EXPECT_EQ(permOf(dest_ + "/sticky"), 0777u);
  EXPECT_EQ(permOf(dest_ + "/sgid"), 0711u);
  EXPECT_EQ(permOf(dest_ + "/plain"), 0640u);
  EXPECT_EQ(readAll(dest_ + "/plain"), big);
  EXPECT_EQ(permOf(dest_ + "/d"), 0755u);
}

TEST_F(ExtractZipTest, SuffixIsMatchedInAnyCase) {
  const std::string upper = work_ + "/RUNTIME.ZIP";
  // The format is passed separately from the path, so the content is a zip whatever the name says.
  writeArchive(upper, {dir("python/"), file("python/x", "zipped")}, Format::Zip);
  ASSERT_TRUE(extractArchive(upper, dest_));
  EXPECT_EQ(readAll(dest_ + "/x"), "zipped");

  // The same bytes under a tar name go down the gzip road and are refused.
  fs::copy_file(upper, archive_);
  // A different destination is used because dest_ already holds the tree from the first run.
  EXPECT_FALSE(extractArchive(archive_, box_ + "/other"));
}

TEST_F(IsSafeSymlinkTest, JudgesWhereTheLinkLands) {
  fs::create_directories(dest_ + "/bin");
  fs::create_directories(dest_ + "/lib");
  writeBytes(root_ + "/secret", "s");
  // This link inside the tree leads out of it, and "alias" below is a second way to name the
  // destination itself.
  fs::create_directory_symlink(root_, dest_ + "/escape");
  fs::create_directory_symlink(dest_, box_ + "/alias");
  fs::create_directory_symlink(".", dest_ + "/dot");
  fs::create_directory_symlink("lib", dest_ + "/tolib");
  fs::create_symlink("absent", dest_ + "/dangling");
  // The two links point at each other, so following either one never ends.
  fs::create_symlink("loop2", dest_ + "/loop1");
  fs::create_symlink("loop1", dest_ + "/loop2");
  writeBytes(dest_ + "/file", "f");
  struct Row {
    // The target is the place where the link would be made, and the text is what it would contain.
    // A relative text therefore starts from the target's directory.
    std::string destination, target, text;
    bool safe;
  };
  // "dot/.." shows why the disk is consulted: cleaned as text it is ".", but dot leads to the
  // destination and ".." from there leaves it. "tolib/.." goes to lib and back to the destination,
  // so it passes. A ".." after an element that is absent, dangling or a plain file is refused,
  // while "missing/deeper/name" passes because it never climbs. "..lib" is an ordinary name, yet
  // its two leading dots are enough for a refusal.
  const Row rows[] = {
      {dest_, dest_ + "/bin/python", "python3.14", true},
      {dest_, dest_ + "/bin/python", "../lib/libpython.so", true},
      {dest_, dest_ + "/x", ".", true},
      {dest_, dest_ + "/x", "lib/../bin", true},
      {dest_ + "/", dest_ + "/bin/x", "y", true},
      {box_ + "/alias", box_ + "/alias/bin/x", "../lib", true},
      {dest_, dest_ + "/bin/x", "/usr/bin/python3", false},
      {dest_, dest_ + "/bin/x", "../../outside", false},
      {dest_, dest_ + "/x", "..", false},
      {dest_, dest_ + "/nodir/x", "y", false},
      {dest_, dest_ + "/escape/x", "y", false},
      {dest_, dest_ + "/x", "escape/secret", false},
      {dest_, dest_ + "/x", "..lib", false},
      {dest_, box_ + "/x", "dest/bin", false},
      // Followed on disk, not cleaned first.
      {dest_, dest_ + "/x", "dot/..", false},
      {dest_, dest_ + "/x", "dot/../dest", false},
      {dest_, dest_ + "/x", "dot/dot/bin", true},
      {dest_, dest_ + "/x", "tolib/..", true},
      {dest_, dest_ + "/bin/x", "../tolib/../bin", true},
      {dest_, dest_ + "/x", "missing/../bin", false},
      {dest_, dest_ + "/x", "missing/deeper/name", true},
      {dest_, dest_ + "/x", "dangling", true},
      {dest_, dest_ + "/x", "dangling/..", false},
      {dest_, dest_ + "/x", "loop1", false},
      {dest_, dest_ + "/x", "file/..", false},
      {dest_, dest_ + "/x", "file", true},
      // Out and back in names the destination's own name, which changes
      // when the finished tree is moved into place.
      {dest_, dest_ + "/x", "../dest/bin", false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(isSafeSymlink(r.destination, r.target, r.text), r.safe)
        << r.destination << " " << r.target << " -> " << r.text;
  }
}

TEST_F(IsSafeSymlinkTest, CopyFallbackWritesWhatTheLinkNames) {
  fs::create_directories(dest_ + "/bin");
  fs::create_directories(dest_ + "/lib");
  writeBytes(dest_ + "/lib/real", "payload");
  // The old content is longer than "payload", so a copy without truncation would leave a tail.
  writeBytes(dest_ + "/bin/copy", "older and longer");
  // The text is resolved from the link's own directory, bin, and not from the working directory.
  ASSERT_TRUE(copySymlinkTarget(dest_ + "/bin/copy", "../lib/real"));
  EXPECT_EQ(readAll(dest_ + "/bin/copy"), "payload");

  ASSERT_TRUE(copySymlinkTarget(dest_ + "/bin/fresh", "../lib/real"));
  // lib/real was made with 0644 under the fixture's umask, so 0755 is not taken from the source.
  EXPECT_EQ(permOf(dest_ + "/bin/fresh"), 0755u);

  auto missing = copySymlinkTarget(dest_ + "/bin/none", "absent");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("No such file"), std::string::npos);
  // A failed copy must not leave an empty file behind.
  EXPECT_FALSE(fs::exists(dest_ + "/bin/none"));
}

// Link texts are followed on disk element by element, so a link through
// another link is judged where it really lands, and whatever later entries do
// to the links it runs through, nothing lands outside.
TEST_F(ExtractTarTest, LinksThroughADotLinkStayInside) {
  // With "c -> .", the text "c/.." means the parent of the destination, so link "a" is dropped and
  // "a/evil" goes into a real directory. In the case with sub/deep, "c/../.." first lands on the
  // destination itself. Once c is replaced by "." the same text would climb two levels out, so "a"
  // must be gone at the end. Where x is a real directory, the later link does not replace it, "a"
  // stays a link, and a file below it stops the extraction.
  const std::vector<Case> cases = {
      {"directory through c/..",
       {dir("python/"), link("python/c", "."), link("python/a", "c/.."), file("python/a/evil")}, "",
       {"c -> .", "a/", "a/evil"}},
      {"file through c/../name",
       {dir("python/"), link("python/c", "."), link("python/a", "c/../evil"), file("python/a")}, "",
       {"c -> .", "a"}},
      {"missing element before .., made a dot link later",
       {dir("python/"), link("python/a", "x/../evil"), link("python/x", "."), file("python/a")}, "",
       {"x -> .", "a"}},
      {"missing element before .., then a file below the link",
       {dir("python/"), link("python/a", "x/.."), link("python/x", "."), file("python/a/evil")}, "",
       {"x -> .", "a/", "a/evil"}},
      {"empty directory a link relied on, replaced by a dot link",
       {dir("python/"), dir("python/x/"), link("python/a", "x/../evil"), link("python/x", "."),
        file("python/a")},
       "", {"x/", "a"}},
      {"same, then a file through the first link",
       {dir("python/"), dir("python/x/"), link("python/a", "x/.."), link("python/x", "."),
        file("python/a/evil")},
       "unsafe path in archive: python/a/evil", {}},
      {"link a link relied on, replaced by a dot link",
       {dir("python/"), dir("python/sub/deep/"), link("python/c", "sub/deep"), link("python/a", "c/../.."),
        link("python/c", ".")},
       "", {"sub/", "sub/deep/", "c -> ."}},
      {"same, and the extraction stops afterwards",
       {dir("python/"), dir("python/sub/deep/"), link("python/c", "sub/deep"), link("python/a", "c/../.."),
        link("python/c", "."), file("python/c/x")},
       "unsafe path in archive: python/c/x", {}},
      {"file a link relied on, replaced by a dot link",
       {dir("python/"), file("python/c"), link("python/a", "c/../.."), link("python/c", ".")}, "",
       {"c -> ."}},
      {"link loop", {dir("python/"), link("python/a", "b/x"), link("python/b", "a/..")}, "",
       {"a -> b/x"}},
      {"standalone layout: links to files, to links not yet there, and into a sibling",
       {dir("python/"), dir("python/bin/"), link("python/bin/python", "python3"),
        link("python/bin/python3", "python3.14"), file("python/bin/python3.14", "P", 0755),
        dir("python/lib/"), link("python/lib/libpython.so", "libpython3.14.so"),
        file("python/lib/libpython3.14.so"), dir("python/lib/pkgconfig/"),
        link("python/lib/pkgconfig/python3.pc", "../libpython.so"), link("python/bin/libpy", "../lib/libpython.so"),
        link("python/current", "lib/../bin")},
       "",
       {"bin/", "bin/python -> python3", "bin/python3 -> python3.14", "bin/python3.14",
        "bin/libpy -> ../lib/libpython.so", "lib/", "lib/libpython.so -> libpython3.14.so",
        "lib/libpython3.14.so", "lib/pkgconfig/", "lib/pkgconfig/python3.pc -> ../libpython.so",
        "current -> lib/../bin"}},
  };
  runCases(cases, Format::TarGz);
  // Reads the tree left by the last case, so the standalone layout has to stay at the end of the
  // table.
  EXPECT_EQ(readAll(dest_ + "/bin/python"), "P");
  // Runs through three links: current to bin, libpy to lib/libpython.so, and that to
  // libpython3.14.so, whose content is the default "x".
  EXPECT_EQ(readAll(dest_ + "/current/libpy"), "x");
}

// Whatever sits in the destination already, links to anywhere included, an
// entry never goes through a link: the link is replaced, or the extraction stops.
TEST_F(ExtractTarTest, NothingIsWrittenThroughALink) {
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> before;  // link under the destination -> text
    std::vector<Entry> entries;
    std::string error;
    std::set<std::string> want;
  };
  const std::string victim = root_ + "/victim";
  // A file or a link at the very place of an old link replaces it. A directory entry at a link, or
  // anything below one, stops the extraction and leaves the link as it was. A real directory is
  // not replaced by a link: that entry is dropped.
  const Row rows[] = {
      {"file over a link to a file outside", {{"tool", victim}},
       {dir("python/"), file("python/tool", "new")}, "", {"tool"}},
      {"file below a link to a directory outside", {{"lib", root_}},
       {dir("python/"), file("python/lib/x")}, "unsafe path in archive: python/lib/x", {"lib -> " + root_}},
      {"directory at a link", {{"lib", root_}},
       {dir("python/"), dir("python/lib/")}, "unsafe path in archive: python/lib/", {"lib -> " + root_}},
      {"directory below a link", {{"lib", root_}},
       {dir("python/"), dir("python/lib/sub/")}, "unsafe path in archive: python/lib/sub/",
       {"lib -> " + root_}},
      {"link below a link", {{"lib", root_}},
       {dir("python/"), link("python/lib/l", "x")}, "unsafe path in archive: python/lib/l",
       {"lib -> " + root_}},
      {"link over a link", {{"bin", root_}},
       {dir("python/"), dir("python/real/"), link("python/bin", "real")}, "", {"real/", "bin -> real"}},
      {"directory at the archive's own link",
       {}, {dir("python/"), dir("python/sub/"), link("python/d", "sub"), dir("python/d/")},
       "unsafe path in archive: python/d/", {"sub/", "d -> sub"}},
      {"link does not replace a directory",
       {}, {dir("python/"), dir("python/d/"), file("python/d/x"), link("python/d", "x")}, "",
       {"d/", "d/x"}},
      {"file replaces the archive's own link",
       {}, {dir("python/"), file("python/f", "old"), link("python/d", "f"), file("python/d", "new")}, "",
       {"f", "d"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.what) + " " + describe(r.entries));
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    // Written anew for each row, so damage done by one row is not blamed on the next.
    writeBytes(victim, "keep");
    for (const auto& [name, text] : r.before) fs::create_symlink(text, dest_ + "/" + name);
    auto got = extract(r.entries);
    if (r.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, r.error);
    }
    // Unlike in runCases, the tree is compared after a refusal too, which shows that the old link
    // is still in place.
    EXPECT_EQ(tree(dest_), r.want);
    EXPECT_EQ(readAll(victim), "keep");
    // The victim lies directly under the root, where outside() reports it, so it is the one name
    // expected here.
    EXPECT_EQ(outside(), std::set<std::string>{victim});
  }
  // These two read the tree of the last row, which has to stay last. "d" was a link to "f", so the
  // old text in "f" proves that the new file took the link's place and was not written through it.
  EXPECT_EQ(readAll(dest_ + "/d"), "new");
  EXPECT_EQ(readAll(dest_ + "/f"), "old");
}

}  // namespace
