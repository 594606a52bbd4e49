/*
 * Checks how the directories follow from environment variables and from what exists on disk. Most
 * tests go through DirsFixture, which hands resolveDirs a lookup into a table and a temporary
 * executable directory, so the process environment plays no part in the lookup. Each resolve()
 * call computes the answer afresh, so a test can change a variable or create a directory and ask
 * again. The last test covers currentDirs and configDir, which read the real environment.
 */
#include "common/dirs.h"

#include <gtest/gtest.h>

#include <map>

#include "common/fs.h"
#include "support/test_support.h"

namespace {

// An environment given as a table, with a real home and executable directory.
struct DirsFixture {
  TempDir home;
  TempDir exe;
  // Must follow home, whose path its initialiser reads.
  std::map<std::string, std::string> vars{{"HOME", home.path()}};

  Dirs resolve() const {
    return resolveDirs(
        [this](const char* name) {
          auto it = vars.find(name);
          // An unset variable reads as an empty string, so resolveDirs cannot tell the two apart
          // here.
          return it == vars.end() ? std::string() : it->second;
        },
        exe.path());
  }
};

}  // namespace

TEST(Directories, PerUserDefaultsAndTheConfigAlternative) {
  DirsFixture f;
  const std::string& home = f.home.path();
  Dirs d = f.resolve();
  EXPECT_FALSE(d.portable);
  EXPECT_EQ(d.executableDir, f.exe.path());
  EXPECT_EQ(d.installDir, home + "/.kelvra/python-embed");
  EXPECT_EQ(d.configDir, home + "/.kelvra") << "not created, still the answer";
  // Resolving only computes paths; it must not create them.
  EXPECT_FALSE(pathExists(home + "/.kelvra"));

  ASSERT_TRUE(makeDirs(home + "/.config/kelvra"));
  d = f.resolve();
  EXPECT_EQ(d.configDir, home + "/.config/kelvra");
  EXPECT_EQ(d.pythonCacheDir, home + "/.config/kelvra/cache");
  EXPECT_EQ(d.installDir, home + "/.kelvra/python-embed") << "the install dir never follows ~/.config";

  // With both directories present, ~/.kelvra wins over ~/.config/kelvra.
  ASSERT_TRUE(makeDirs(home + "/.kelvra"));
  EXPECT_EQ(f.resolve().configDir, home + "/.kelvra");
}

TEST(Directories, ConfigAndCacheOverrides) {
  DirsFixture f;
  f.vars["KELVRA_CONFIG_DIR"] = "/data/k/";
  Dirs d = f.resolve();
  // The trailing slash stays in configDir, yet the paths derived from it have no doubled slash.
  EXPECT_EQ(d.configDir, "/data/k/") << "used unchanged";
  EXPECT_EQ(d.installDir, "/data/k/python-embed");
  EXPECT_EQ(d.pythonCacheDir, "/data/k/cache");
  f.vars["KELVRA_CACHE_DIR"] = "/tmp/c";
  EXPECT_EQ(f.resolve().pythonCacheDir, "/tmp/c");
}

TEST(Directories, PortableSwitchesAndMarkersWinOverTheConfigDir) {
  // Callers set both overrides, to /data/k and /tmp/c, so these checks show that portable mode
  // beats the first but not the second.
  auto expectPortable = [](const DirsFixture& f, const std::string& what) {
    Dirs d = f.resolve();
    ASSERT_TRUE(d.portable) << what;
    EXPECT_EQ(d.configDir, f.exe.path() + "/.kelvra") << what;
    EXPECT_EQ(d.installDir, f.exe.path() + "/.kelvra/python-embed") << what;
    EXPECT_EQ(d.pythonCacheDir, "/tmp/c") << what << ": the cache override still holds";
  };
  // The values differ in case and padding on purpose: " Yes " and "TRUE" both switch portable mode
  // on.
  const std::pair<const char*, const char*> switches[] = {
      {"KELVRA_PORTABLE", " Yes "}, {"KELVRARUN_PORTABLE", "1"}, {"PORTABLE", "TRUE"}, {"KELVRA_RUN_PORTABLE", "on"},
  };
  for (const auto& [name, value] : switches) {
    DirsFixture f;
    f.vars = {{"KELVRA_CONFIG_DIR", "/data/k"}, {"KELVRA_CACHE_DIR", "/tmp/c"}, {name, value}};
    expectPortable(f, name);
  }
  for (const char* marker : {".portable", "portable", "portable.txt", ".kelvra-portable",
                             "kelvra-portable", "kelvra.portable"}) {
    DirsFixture f;
    f.vars = {{"KELVRA_CONFIG_DIR", "/data/k"}, {"KELVRA_CACHE_DIR", "/tmp/c"}};
    // The marker is empty, so its presence alone must be enough.
    ASSERT_TRUE(writeFile(f.exe / marker, ""));
    expectPortable(f, marker);
  }
  // "y" is not accepted as short for "yes".
  for (const char* value : {"0", "false", "y", ""}) {
    DirsFixture f;
    f.vars["KELVRA_PORTABLE"] = value;
    EXPECT_FALSE(f.resolve().portable) << value;
  }
}

TEST(Directories, ProcessDirsComeFromTheEnvironment) {
  IsolatedConfigDir config;
  ScopedEnv cache("KELVRA_CACHE_DIR", std::nullopt);
  Dirs d = currentDirs();
  EXPECT_EQ(d.configDir, config.path());
  EXPECT_EQ(d.installDir, config.path() + "/python-embed");
  EXPECT_EQ(configDir(), config.path());
  EXPECT_EQ(d.executableDir, dirName(executablePath()));
  // The comparison above would also hold if both sides were ".", so that is ruled out separately.
  EXPECT_NE(d.executableDir, ".");
}
