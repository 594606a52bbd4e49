// Releases that come as a zip: the top-level directory, unsafe names and modes.
#include "browser/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/fs.h"
#include "support/test_support.h"

namespace {

// Builds small zip archives with libarchive and checks what extractBrowserZip leaves on disk:
// paths, contents, modes, and the state after a refusal. An item pairs an entry name with its
// bytes, and writeZip stores a list of them in order. Each test then extracts the archive into a
// "browser" directory, passing the executable's name as the third argument. Names are handed to
// the archive unchanged, because the tests depend on odd ones with "./", a leading "/" or "..".
struct ZipItem {
  std::string name;
  std::string data;  // a directory when the name ends in "/"
};

// Returns void because ASSERT_EQ needs that; a failed open leaves this helper, not the calling
// test.
void writeZip(const std::string& path, const std::vector<ZipItem>& items) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& item : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, item.name.c_str());
    bool dir = !item.name.empty() && item.name.back() == '/';
    archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
    // These differ from the 0755 and 0644 expected after extraction, so the test of modes shows
    // that they are set by the extractor, not copied from the archive.
    archive_entry_set_perm(e, dir ? 0700 : 0600);
    archive_entry_set_size(e, static_cast<la_int64_t>(item.data.size()));
    archive_write_header(a, e);
    archive_write_data(a, item.data.data(), item.data.size());
    archive_entry_free(e);
  }
  // Closing writes the zip's central directory, which must be there before the archive is read.
  archive_write_close(a);
  archive_write_free(a);
}

TEST(BrowserZip, TopLevelDirectoryDroppedAndModesSet) {
  TempDir tmp;
  std::string zip = tmp / "release.zip", dest = tmp / "browser";
  // Two names begin with "./" and two do not, yet they count as one top-level directory:
  // "lightpanda-1.0/share/LICENSE" lands at "share/LICENSE".
  writeZip(zip, {{"./lightpanda-1.0/", ""},
                 {"./lightpanda-1.0/lightpanda", "#!/bin/sh\n"},
                 {"lightpanda-1.0/share/LICENSE", "license"},
                 {"lightpanda-1.0/share/bin/lightpanda", "nested"}});
  ASSERT_TRUE(extractBrowserZip(zip, dest, "lightpanda").has_value());
  EXPECT_EQ(readText(dest + "/lightpanda"), "#!/bin/sh\n");
  EXPECT_EQ(modeOf(dest + "/lightpanda"), 0755u);
  EXPECT_EQ(readText(dest + "/share/LICENSE"), "license");
  EXPECT_EQ(modeOf(dest + "/share/LICENSE"), 0644u);
  EXPECT_EQ(modeOf(dest + "/share/bin/lightpanda"), 0755u);  // the last element decides
  EXPECT_FALSE(std::filesystem::exists(dest + "/lightpanda-1.0"));
}

TEST(BrowserZip, FlatArchivesKeepTheirNames) {
  TempDir tmp;
  std::string zip = tmp / "release.zip", dest = tmp / "browser";
  ASSERT_TRUE(std::filesystem::create_directory(dest));
  // With no common directory nothing is dropped but the leading "/", so "/README" lands inside
  // dest.
  writeZip(zip, {{"lightpanda", "exe"}, {"/README", "read me"}});
  ASSERT_TRUE(extractBrowserZip(zip, dest, "lightpanda").has_value());
  EXPECT_EQ(readText(dest + "/lightpanda"), "exe");
  EXPECT_EQ(readText(dest + "/README"), "read me");
}

// The entries before the bad one are not installed either: the earlier install stays
// as it was.
TEST(BrowserZip, NamesThatLeaveTheDirectoryStopTheExtraction) {
  // "top/a/../../../evil" goes two down and three up. "top/.." goes one down and one up, so it
  // does not climb above the archive's root, and is refused as well.
  for (const std::string name : {"../evil", "top/../../evil", "top/a/../../../evil", "..", "top/.."}) {
    SCOPED_TRACE(name);
    TempDir tmp;
    std::string zip = tmp / "release.zip", dest = tmp / "browser";
    ASSERT_TRUE(makeDirs(dest));
    ASSERT_TRUE(writeFile(dest + "/lightpanda", "earlier", 0755));
    writeZip(zip, {{"top/lightpanda", "exe"}, {name, "evil"}});
    auto got = extractBrowserZip(zip, dest, "lightpanda");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "unsafe path in archive: " + name);
    // From dest, "../evil" would be this path.
    EXPECT_FALSE(std::filesystem::exists(tmp / "evil"));
    EXPECT_EQ(readText(dest + "/lightpanda"), "earlier");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dest), {}), 1) << "nothing left beside it";
  }
}

TEST(BrowserZip, ALinkAtTheTargetIsReplacedNotFollowed) {
  TempDir tmp;
  std::string zip = tmp / "release.zip", dest = tmp / "browser", outside = tmp / "outside";
  ASSERT_TRUE(std::filesystem::create_directory(dest));
  std::ofstream(outside) << "keep";
  // Writing through this link would overwrite "keep" outside dest.
  std::filesystem::create_symlink(outside, dest + "/lightpanda");
  writeZip(zip, {{"lightpanda", "exe"}});
  ASSERT_TRUE(extractBrowserZip(zip, dest, "lightpanda").has_value());
  EXPECT_EQ(readText(outside), "keep");
  // is_symlink looks at the link itself, so this shows that a regular file took its place.
  EXPECT_FALSE(std::filesystem::is_symlink(dest + "/lightpanda"));
  EXPECT_EQ(readText(dest + "/lightpanda"), "exe");
}

}  // namespace
