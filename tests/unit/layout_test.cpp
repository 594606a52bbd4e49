// The install directory's names are read by older and newer launchers alike (and by
// the application's own tools), so each one is pinned here.
#include "common/fs.h"
#include "runtime/layout.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <functional>

// The table can hold these helpers as one callable type because each maps an install directory to
// a path. They are called for a directory that need not exist: with no unpacked library to look
// at, sitePackagesDir is expected to answer with python3.14, while the next test gives it a real
// tree.
TEST(InstallLayout, EveryNameUnderTheInstallDir) {
  using Name = std::function<std::string(const std::string&)>;
  const std::pair<Name, std::string> cases[] = {
      {runtimeStateDir, "/opt/kr/.kelvra-runtime"},
      {installLockPath, "/opt/kr/.kelvra-runtime/.lock"},
      {installedOkName, "/opt/kr/.kelvra-runtime/.runtime-ok"},
      {installedMarkerPath, "/opt/kr/.kelvra-runtime/.installed"},
      {pinFilePath, "/opt/kr/.kelvra-runtime/.kelvra-version"},
      {bundleRevisionPath, "/opt/kr/.kelvra-runtime/.bundle-revision"},
      {partName, "/opt/kr/.kelvra-runtime/runtime.download"},
      {pythonHome, "/opt/kr/python-home"},
      {partialPythonHome, "/opt/kr/.python-home.partial"},
      {oldPythonHome, "/opt/kr/.python-home.old"},
      {interpreterPath, "/opt/kr/python-home/bin/python"},
      {sitePackagesDir, "/opt/kr/python-home/lib/python3.14/site-packages"},
      {launcherScriptPath, "/opt/kr/python"},
      {bundleDir, "/opt/kr/bundle"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(name("/opt/kr"), want);
  EXPECT_EQ(partName("/opt/kr/"), "/opt/kr/.kelvra-runtime/runtime.download")
      << "a trailing slash changes nothing";
}

// The interpreter that was unpacked names its site-packages, not the pinned version.
TEST(InstallLayout, SitePackagesFollowTheUnpackedStandardLibrary) {
  TempDir tmp;
  const std::string lib = tmp.path() + "/python-home/lib";
  // Only python3.13 has both a numeric name and an os.py; each of the others lacks one of the two.
  // It also differs from the 3.14 expected above, so an answer that ignored the tree would fail
  // here.
  ASSERT_TRUE(makeDirs(lib + "/python3.13"));
  ASSERT_TRUE(makeDirs(lib + "/python3.14x"));  // not a version
  ASSERT_TRUE(makeDirs(lib + "/python3.12"));   // no standard library in it
  ASSERT_TRUE(writeFile(lib + "/python3.13/os.py", ""));
  ASSERT_TRUE(writeFile(lib + "/python3.14x/os.py", ""));
  EXPECT_EQ(sitePackagesDir(tmp.path()), lib + "/python3.13/site-packages");
}

// The query and fragment have to go before the last slash is looked for: in the first URL that
// slash lies inside sig=a/b, and cutting there first would leave b#frag. A URL without a slash is
// used whole.
TEST(InstallLayout, CachedArchiveIsNamedAfterTheUrlsLastElement) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/releases/cpython-3.14.7+2026-x86_64.tar.gz?sig=a/b#frag",
       "/opt/kr/.kelvra-runtime/runtime-cpython-3.14.7+2026-x86_64.tar.gz"},
      {"file:///srv/mirror/python.zip#x", "/opt/kr/.kelvra-runtime/runtime-python.zip"},
      {"python.tar.gz", "/opt/kr/.kelvra-runtime/runtime-python.tar.gz"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(cachePathFor("/opt/kr", url), want) << url;
}
