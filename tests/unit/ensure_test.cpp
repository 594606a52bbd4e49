// The runtime's launcher script and interpreter path, on a real file system.
#include "runtime/ensure.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/process.h"
#include "support/test_support.h"

namespace {

namespace stdfs = std::filesystem;

// WriteLauncher tests compare the written file with this text byte for byte, so any change to the
// script has to be made here too.
const char* const kLauncherText =
    "#!/bin/sh\n"
    "# kelvra-run launcher for the downloaded CPython runtime.\n"
    "DIR=$(CDPATH= cd -- \"$(dirname -- \"$0\")\" && pwd)\n"
    "PY=\"$DIR/python-home/bin/python\"\n"
    "export PYTHONHOME=\"$DIR/python-home\"\n"
    "export PYTHONNOUSERSITE=1\n"
    "export PYTHONDONTWRITEBYTECODE=1\n"
    "export PYTHONUTF8=1\n"
    "exec \"$PY\" \"$@\"\n";

TEST(PythonExecutable, FoundOnlyAsAFile) {
  TempDir dir;
  const std::string missingError = "no python executable found (runtime not downloaded?)";

  auto missing = pythonExecutable(dir.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, missingError);

  // Something exists at the interpreter's path now, but it is a directory, so the answer must be
  // the same as for nothing at all.
  stdfs::create_directories(dir / "python-home/bin/python");
  auto directory = pythonExecutable(dir.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message, missingError);

  stdfs::remove(dir / "python-home/bin/python");
  writeExecutable(dir / "python-home/bin/python3.14", "");
  // The expected result is the link's own path, not python3.14 behind it.
  stdfs::create_symlink("python3.14", dir / "python-home/bin/python");
  auto found = pythonExecutable(dir.path());
  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_EQ(*found, dir / "python-home/bin/python");
}

TEST(WriteLauncher, NewFileIsExecutableAndExact) {
  TempDir dir;
  // A fixed umask makes the exact mode check independent of the caller's shell. It is restored
  // before the assertions because a failing ASSERT returns from the test at once.
  mode_t oldMask = umask(022);
  auto written = writeLauncher(dir.path());
  umask(oldMask);
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(readText(dir / "python"), kLauncherText);
  EXPECT_EQ(modeOf(dir / "python"), 0755u);
}

TEST(WriteLauncher, RewriteKeepsModeAndReplacesContent) {
  TempDir dir;
  ASSERT_TRUE(writeLauncher(dir.path()).has_value());
  // 0700 differs from the 0755 of a new file, so a rewrite that set the mode again would show. The
  // tail makes the old file longer, so a rewrite without truncation would leave its end behind.
  chmod((dir / "python").c_str(), 0700);
  std::ofstream(dir / "python", std::ios::app) << "# a much longer tail that must not survive\n";
  ASSERT_TRUE(writeLauncher(dir.path()).has_value());
  EXPECT_EQ(modeOf(dir / "python"), 0700u);
  EXPECT_EQ(readText(dir / "python"), kLauncherText);
}

TEST(WriteLauncher, MissingDirectoryIsAnError) {
  TempDir dir;
  auto written = writeLauncher(dir / "absent");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message,
            "open " + (dir / "absent/python") + ": No such file or directory");
  EXPECT_EQ(written.error().code, std::errc::no_such_file_or_directory);
}

TEST(WriteLauncher, ScriptRunsTheRuntimeWithItsEnvironment) {
  // A directory name with a space checks the script's quoting.
  TempDir root;
  std::string install = root / "install dir";
  stdfs::create_directories(install + "/python-home/bin");
  // This fake interpreter reports what it was given: printf repeats its format for each argument,
  // so every value, even an empty one, ends in a bar.
  writeExecutable(install + "/python-home/bin/python",
                  "#!/bin/sh\n"
                  "printf '%s|' \"$PYTHONHOME\" \"$PYTHONNOUSERSITE\" \"$PYTHONDONTWRITEBYTECODE\" "
                  "\"$PYTHONUTF8\" \"$@\"\n");
  ASSERT_TRUE(writeLauncher(install).has_value());

  ScopedEnv cdpath("CDPATH", root.path());  // must not redirect the script's cd
  // The second spelling goes through "..", which the script's cd and pwd fold away, so both must
  // report the same PYTHONHOME.
  for (const std::string& invoked : {install + "/python", install + "/../install dir/python"}) {
    SCOPED_TRACE(invoked);
    auto out = capturePython(invoked, {"a", "b c", ""}, {});
    ASSERT_TRUE(out.has_value()) << out.error().message;
    // The two bars at the end are the one closing "b c" and the one for the empty third argument.
    EXPECT_EQ(*out, install + "/python-home|1|1|1|a|b c||");
  }
}

}  // namespace
