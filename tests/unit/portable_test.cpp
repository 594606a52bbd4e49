/*
 * Checks where the configuration, cache and install directories are placed. A portable switch puts
 * them beside the executable and wins over KELVRA_CONFIG_DIR, which in turn wins over the
 * directories under HOME; KELVRA_CACHE_DIR decides the cache in either mode. Each test sets up a
 * DirEnv before its own overrides, so that the settings of the machine do not leak in.
 */
#include <gtest/gtest.h>

#include "common/fs.h"
#include "launcher/portable.h"
#include "test_support.h"

namespace {

// A clean slate: no portable switch, no overrides, a fresh home.
struct DirEnv {
  // Must stay the first member: members are initialised in order of declaration, and the HOME
  // override reads its path.
  TempDir home;
  ScopedEnv h{"HOME", home.path()};
  NoPortableSwitch noPortable;
  ScopedEnv config{"KELVRA_CONFIG_DIR", std::nullopt}, cache{"KELVRA_CACHE_DIR", std::nullopt};
};

}  // namespace

TEST(Directories, PerUserDefaultsAndTheConfigAlternative) {
  DirEnv env;
  const std::string& home = env.home.path();
  EXPECT_FALSE(isPortable());
  EXPECT_EQ(installDir(), home + "/.kelvra/python-embed");
  EXPECT_EQ(configDir(), home + "/.kelvra") << "not created, still the answer";
  EXPECT_FALSE(pathExists(home + "/.kelvra"));

  // ~/.config/kelvra is chosen only while it exists and ~/.kelvra does not; creating the latter
  // below switches the answer back.
  ASSERT_TRUE(makeDirs(home + "/.config/kelvra"));
  EXPECT_EQ(configDir(), home + "/.config/kelvra");
  EXPECT_EQ(pythonCacheDir(), home + "/.config/kelvra/cache");
  EXPECT_EQ(installDir(), home + "/.kelvra/python-embed") << "the install dir never follows ~/.config";

  ASSERT_TRUE(makeDirs(home + "/.kelvra"));
  EXPECT_EQ(configDir(), home + "/.kelvra");
}

TEST(Directories, ConfigAndCacheOverrides) {
  DirEnv env;
  ScopedEnv config("KELVRA_CONFIG_DIR", "/data/k/");
  EXPECT_EQ(configDir(), "/data/k/") << "used unchanged";
  EXPECT_EQ(installDir(), "/data/k/python-embed");
  EXPECT_EQ(pythonCacheDir(), "/data/k/cache");
  ScopedEnv cache("KELVRA_CACHE_DIR", "/tmp/c");
  EXPECT_EQ(pythonCacheDir(), "/tmp/c");
}

TEST(Directories, PortableSwitchesWinOverTheConfigDir) {
  // Spaces around the value and its case are ignored.
  const std::pair<const char*, const char*> cases[] = {
      {"KELVRA_PORTABLE", " Yes "}, {"KELVRARUN_PORTABLE", "1"}, {"PORTABLE", "TRUE"}, {"KELVRA_RUN_PORTABLE", "on"},
  };
  for (const auto& [name, value] : cases) {
    DirEnv env;
    ScopedEnv config("KELVRA_CONFIG_DIR", "/data/k");
    ScopedEnv on(name, value);
    ASSERT_TRUE(isPortable()) << name;
    std::string exeDir = executableDir();
    EXPECT_EQ(configDir(), exeDir + "/.kelvra");
    EXPECT_EQ(installDir(), exeDir + "/.kelvra/python-embed");
    ScopedEnv cache("KELVRA_CACHE_DIR", "/tmp/c");
    EXPECT_EQ(pythonCacheDir(), "/tmp/c");
  }
  // Only "yes" in full counts, so "y" leaves the switch off, as does an empty value.
  for (const char* value : {"0", "false", "y", ""}) {
    DirEnv env;
    ScopedEnv off("KELVRA_PORTABLE", value);
    EXPECT_FALSE(isPortable()) << value;
  }
}
