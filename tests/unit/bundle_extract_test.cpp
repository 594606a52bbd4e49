/*
 * Unpacks small file tables into temporary directories and compares the disk with them: paths,
 * bytes, modes and the recorded revision. Several tests install kTree once, then alter the
 * installation or the table and call ensureBundle again. A hand-edited app.css shows whether that
 * second call wrote files, since the returned directory does not tell. One test calls
 * extractBundle directly, to repeat the writing without the stamp check. The BundledModules tests
 * work on tables alone, except that the last compares the compiled-in one with the source tree.
 */
#include "bundle/extract.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "common/fs.h"
#include "support/test_support.h"

namespace stdfs = std::filesystem;

namespace {

// Tests refer to entries by position: 1 is __main__.py, 2 is app.css and 3 is host.html. Inserting
// or reordering entries silently changes what those tests replace or compare.
constexpr BundleFile kTree[] = {
    {"remote_desktop/__init__.py", ""},
    {"remote_desktop/__main__.py", "print('serving')\n"},
    {"web/css/app.css", "body { margin: 0 }\n"},
    {"web/host.html", "<!doctype html>\n"},
};

// Missing parent directories are created first, so a test can plant a file in a tree that has not
// been unpacked yet.
void writeText(const std::string& path, const std::string& text) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every entry under `root`, relative, with a trailing "/" on directories.
std::set<std::string> entriesUnder(const std::string& root) {
  // Directory iteration has no specified order; a set makes the result comparable.
  std::set<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root))
    out.insert(stdfs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
  return out;
}

// The member order matters: dir is built from tmp, and bundle and stamp from dir. They are path
// strings only, so a test that needs something there before the first run writes it itself.
struct Install {
  TempDir tmp;
  std::string dir = tmp / "python-embed";
  std::string bundle = dir + "/bundle";
  std::string stamp = dir + "/.kelvra-runtime/.bundle-revision";
};

}  // namespace

TEST(BundleExtract, FreshInstallGetsTheWholeTreeAndTheStamp) {
  // The expected modes depend on this mask: 0666 less 022 gives 0644 for files, and 0777 less 022
  // gives 0755 for directories.
  ScopedUmask mask(022);
  Install in;
  auto dir = ensureBundle(in.dir, kTree);
  ASSERT_TRUE(dir.has_value()) << dir.error().message;
  EXPECT_EQ(*dir, in.bundle);

  // Comparing the whole set makes a stray extra entry fail just as a missing one does.
  EXPECT_EQ(entriesUnder(in.bundle),
            (std::set<std::string>{"remote_desktop/", "remote_desktop/__init__.py",
                                   "remote_desktop/__main__.py", "web/", "web/css/",
                                   "web/css/app.css", "web/host.html"}));
  for (const auto& file : kTree) {
    EXPECT_EQ(readText(in.bundle + "/" + std::string(file.path)), file.data) << file.path;
    EXPECT_EQ(modeOf(in.bundle + "/" + std::string(file.path)), 0644u) << file.path;
  }
  for (const char* d : {"", "/remote_desktop", "/web", "/web/css"}) EXPECT_EQ(modeOf(in.bundle + d), 0755u) << d;
  EXPECT_EQ(readText(in.stamp), bundleRevision(kTree));
  EXPECT_EQ(modeOf(in.stamp), 0644u);
}

TEST(BundleExtract, ModesAreCreationModesLessTheUmask) {
  // Under 027 a file becomes 0640 and a directory 0750. Code that forced 0644 and 0755 would pass
  // the test above but fail here.
  ScopedUmask mask(027);
  Install in;
  ASSERT_TRUE(ensureBundle(in.dir, kTree).has_value());
  EXPECT_EQ(modeOf(in.bundle + "/web/css"), 0750u);
  EXPECT_EQ(modeOf(in.bundle + "/web/css/app.css"), 0640u);
  EXPECT_EQ(modeOf(in.stamp), 0640u);
}

// Whether a run extracts is seen in a file edited on disk: extraction puts the
// bundled bytes back.
TEST(BundleExtract, TheStampAndTheServersMainDecideWhetherToExtract) {
  const std::string current = bundleRevision(kTree);
  struct Case {
    const char* name;
    std::optional<std::string> stamp;  // nullopt: no stamp file
    const char* removed;               // a bundle file deleted before the run, or ""
    bool extracts;
  };
  // Blanks around the revision are tolerated, but a matching prefix of 63 characters is not
  // enough. Of the two removed files only the server's __main__.py causes an extraction; without
  // web/host.html the copy still counts as current.
  const Case cases[] = {
      {"current stamp", current, "", false},
      {"stamp with a newline", current + "\n", "", false},
      {"stamp padded with blanks", " " + current + " \t", "", false},
      {"revision of a launcher that still counted by hand", "3", "", true},
      {"cut short", current.substr(0, 63), "", true},
      {"empty stamp", "", "", true},
      {"no stamp", std::nullopt, "", true},
      {"server's __main__.py gone", current, "remote_desktop/__main__.py", true},
      {"another file gone", current, "web/host.html", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install in;
    // Starts each case from a complete installation, so the changes below are the sole reason for
    // a second extraction.
    ASSERT_TRUE(ensureBundle(in.dir, kTree).has_value());
    writeText(in.bundle + "/web/css/app.css", "edited by hand");
    // The first run has already written a stamp, so a case without one must delete it.
    if (c.stamp) writeText(in.stamp, *c.stamp);
    else stdfs::remove(in.stamp);
    if (*c.removed) stdfs::remove(in.bundle + "/" + c.removed);

    auto dir = ensureBundle(in.dir, kTree);
    ASSERT_TRUE(dir.has_value()) << dir.error().message;
    EXPECT_EQ(readText(in.bundle + "/web/css/app.css"), c.extracts ? kTree[2].data : "edited by hand");
    // A skipped extraction leaves the stamp byte for byte, with its newline or padding; an
    // extraction replaces it with the exact revision.
    EXPECT_EQ(readText(in.stamp), c.extracts ? current : c.stamp.value_or(""));
  }
}

// A launcher whose bundle differs from the unpacked one in any way, however small,
// unpacks its own; one carrying the very same bundle leaves the copy alone.
TEST(BundleExtract, AnyChangeToTheBundleIsANewRevisionAndIsUnpacked) {
  using Tree = std::vector<BundleFile>;
  // Copies kTree and replaces the entries at the given positions, so each case states only its
  // difference. An empty list yields an equal tree in separate storage.
  auto with = [](std::initializer_list<std::pair<size_t, BundleFile>> changes) {
    Tree tree(std::begin(kTree), std::end(kTree));
    for (const auto& [index, file] : changes) tree[index] = file;
    return tree;
  };
  struct Case {
    const char* name;
    Tree next;  // the bundle of the next launcher
    bool extracts;
  };
  // The renamed file keeps its bytes, so a revision computed from contents alone would miss it.
  // The last case also needs the boundary between files to count, since "p" followed by
  // "rint('serving')" joins up to the original text.
  const Case cases[] = {
      {"the same bundle", with({}), false},
      {"one byte changed", with({{1, {"remote_desktop/__main__.py", "print('servinG')\n"}}}), true},
      {"a byte added", with({{3, {"web/host.html", "<!doctype html>\n\n"}}}), true},
      {"a file renamed", with({{3, {"web/index.html", kTree[3].data}}}), true},
      // The same bytes in the same order, split differently between two files.
      {"bytes moved to the neighbouring file",
       with({{0, {"remote_desktop/__init__.py", "p"}}, {1, {"remote_desktop/__main__.py", "rint('serving')\n"}}}),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the revision by itself first, so a failure shows whether the digest or the decision
    // to extract is at fault.
    EXPECT_EQ(bundleRevision(c.next) != bundleRevision(kTree), c.extracts);
    Install in;
    ASSERT_TRUE(ensureBundle(in.dir, kTree).has_value());
    writeText(in.bundle + "/web/css/app.css", "edited by hand");

    ASSERT_TRUE(ensureBundle(in.dir, c.next).has_value());
    // No case changes entry 2, so the bundled app.css is the same in kTree and in the next tree.
    EXPECT_EQ(readText(in.bundle + "/web/css/app.css"), c.extracts ? kTree[2].data : "edited by hand");
    EXPECT_EQ(readText(in.stamp), bundleRevision(c.next));
    // Left out for the same bundle, where app.css still holds the hand edit and would not match.
    if (c.extracts) {
      for (const auto& file : c.next) EXPECT_EQ(readText(in.bundle + "/" + std::string(file.path)), file.data);
    }
  }
}

TEST(BundleExtract, RewritesFilesWholeAndKeepsFilesOfItsOwn) {
  Install in;
  // Overwriting in place without truncating would leave '#' bytes behind the new text.
  writeText(in.bundle + "/remote_desktop/__main__.py", std::string(10000, '#'));  // longer than the new one
  ::chmod((in.bundle + "/remote_desktop/__main__.py").c_str(), 0400);
  writeText(in.bundle + "/web/notes.txt", "mine");
  writeText(in.bundle + "/old_module/__init__.py", "");

  // No stamp exists yet, so this call extracts over the files planted above.
  ASSERT_TRUE(ensureBundle(in.dir, kTree).has_value());
  EXPECT_EQ(readText(in.bundle + "/remote_desktop/__main__.py"), kTree[1].data);
  // The planted file was 0400, so the owner's write bit shows that the old mode was not carried
  // over. Only this bit is checked because the test does not fix the umask.
  EXPECT_EQ(modeOf(in.bundle + "/remote_desktop/__main__.py") & 0200, 0200u);
  // Extraction adds and replaces but does not prune: both a foreign file in a bundled directory
  // and a whole directory absent from the table survive.
  EXPECT_EQ(readText(in.bundle + "/web/notes.txt"), "mine");
  EXPECT_TRUE(pathExists(in.bundle + "/old_module/__init__.py"));
  // No temporary file is left beside the ones written.
  EXPECT_EQ(entriesUnder(in.bundle + "/remote_desktop"),
            (std::set<std::string>{"__init__.py", "__main__.py"}));
}

// A second launcher importing the module while this one extracts must never read
// part of a file: each one appears whole or not at all.
TEST(BundleExtract, AReaderNeverSeesAPartlyWrittenFile) {
  // One mebibyte makes each write long enough for the reader to have a real chance of opening the
  // file midway.
  const std::string big(1 << 20, 'x');
  const BundleFile tree[] = {{"remote_desktop/__main__.py", big}};
  TempDir tmp;
  std::string path = tmp / "remote_desktop/__main__.py";
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      std::ifstream in(path, std::ios::binary);
      // Before the first extraction the file does not exist; such attempts are retried and not
      // counted as reads.
      if (!in) continue;
      std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ++reads;
      // Each round writes the same bytes, so a different length can only mean a partial file.
      if (got.size() != big.size()) ++torn;
    }
  });
  // Calls extractBundle directly because ensureBundle would find a current stamp after the first
  // round and write nothing more. The loop ends early once a torn read is seen.
  for (int i = 0; i < 100 && torn == 0; ++i) ASSERT_TRUE(extractBundle(tree, tmp.path()).has_value());
  // Must come before the join, as the reader loops until it sees this flag.
  done = true;
  reader.join();
  // Without a single successful read, the check for torn files would pass without having tested
  // anything.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
}

TEST(BundleExtract, AFailedExtractionLeavesNoStamp) {
  Install in;
  // A file where the web client's directory belongs.
  writeText(in.bundle + "/web", "not a directory");
  auto dir = ensureBundle(in.dir, kTree);
  ASSERT_FALSE(dir.has_value());
  EXPECT_NE(dir.error().message.find(in.bundle + "/web"), std::string::npos) << dir.error().message;
  // A stamp left here would make the next run take a half-written tree for a complete one.
  EXPECT_FALSE(pathExists(in.stamp));

  // Once the obstacle is gone the next run extracts and stamps.
  stdfs::remove(in.bundle + "/web");
  ASSERT_TRUE(ensureBundle(in.dir, kTree).has_value());
  EXPECT_EQ(readText(in.stamp), bundleRevision(kTree));
}

TEST(BundledModules, TopLevelDirectoriesSorted) {
  // b_mod comes before a_mod, and a_mod occurs twice, once with a deeper path. The result
  // therefore needs sorting, removal of duplicates and just the first path component.
  const BundleFile tree[] = {
      {"README.txt", "a file at the root is no module"},
      {"b_mod/x.py", ""},
      {"a_mod/deep/y.py", ""},
      {"a_mod/z.py", ""},
  };
  EXPECT_EQ(bundledModules(tree), (std::vector<std::string>{"a_mod", "b_mod"}));
  EXPECT_EQ(bundledModules(kTree), (std::vector<std::string>{"remote_desktop", "web"}));
  EXPECT_TRUE(bundledModules(BundleTree{}).empty());
}

// The build turns the repository's bundle/ into the compiled-in table: every file,
// byte for byte, and nothing else but Python's caches left out.
TEST(BundledModules, CompiledInTreeIsTheRepositorysBundleDirectory) {
  const std::string root = KELVRA_SOURCE_DIR "/bundle";
  std::map<std::string, std::string> onDisk;
  // Without the directory onDisk stays empty, and the test then requires the compiled-in table to
  // be empty too.
  if (stdfs::is_directory(root)) {
    for (const auto& e : stdfs::recursive_directory_iterator(root)) {
      std::string rel = stdfs::relative(e.path(), root).string();
      if (!e.is_regular_file() || rel.find("__pycache__") != std::string::npos || rel.ends_with(".pyc")) continue;
      onDisk[rel] = readText(e.path().string());
    }
  }
  std::map<std::string, std::string> compiled;
  std::string previous;
  for (const auto& file : embeddedBundle()) {
    // The strict comparison also rejects a path listed twice, which the map below would hide by
    // keeping one entry.
    EXPECT_LT(previous, file.path) << "table not sorted";
    previous = file.path;
    compiled[std::string(file.path)] = std::string(file.data);
  }
  EXPECT_EQ(compiled, onDisk);
}
