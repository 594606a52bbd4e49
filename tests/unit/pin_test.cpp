/*
 * Checks how the pinned kelvra version is chosen, stored and compared. kelvraPin takes it from a
 * leading -v option or else from the pin file, and hands back the arguments that remain.
 * needsInstall weighs the wanted pin against the installed marker and that file, and
 * syncPinWithInstallSpec updates the file from the arguments of an install command. Each case
 * starts in a fresh TempDir, so no pin carries over.
 */
#include <gtest/gtest.h>

#include "common/fs.h"
#include "python/pin.h"
#include "runtime/layout.h"
#include "support/test_support.h"

namespace {

using Args = std::vector<std::string>;

// Gives the raw content, unlike readPinnedKelvraVersion, which trims it, so that the tests can see
// the final newline. A failed read counts as no file.
std::optional<std::string> pinFile(const TempDir& dir) {
  auto text = readFile(pinFilePath(dir.path()));
  return text ? std::optional(*text) : std::nullopt;
}

}  // namespace

TEST(KelvraPin, TakesTheOptionOnlyForLatestOrADigit) {
  struct Case {
    Args args;
    std::string pin;
    Args rest;
  };
  // An accepted option is removed from the arguments along with its value; a refused one, or one
  // with no value, stays in place for whatever reads them next. "latest" is consumed too, but
  // yields an empty pin.
  const Case cases[] = {
      {{"-v", "1.5.0", "api"}, "1.5.0", {"api"}},
      {{"-v", "01"}, "01", {}},
      {{"-v", "latest", "gui"}, "", {"gui"}},
      {{"-v", "v1.5", "api"}, "", {"-v", "v1.5", "api"}},
      {{"-v", ".5"}, "", {"-v", ".5"}},
      {{"-v"}, "", {"-v"}},
      {{"--version", "1.0"}, "", {"--version", "1.0"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto [pin, rest] = kelvraPin(dir.path(), c.args);
    EXPECT_EQ(pin, c.pin) << c.args[0];
    EXPECT_EQ(rest, c.rest);
    EXPECT_FALSE(pinFile(dir)) << "the pin is recorded only after a successful install";
  }
}

TEST(KelvraPin, LatestRemovesThePinFileAtOnceAndOtherwiseTheFileDecides) {
  TempDir dir;
  ASSERT_TRUE(writePinnedKelvraVersion(dir.path(), "1.5.0"));
  auto [pin, rest] = kelvraPin(dir.path(), {"status"});
  EXPECT_EQ(pin, "1.5.0");
  // std::tie assigns to the two existing bindings, which cannot be declared again in this scope.
  std::tie(pin, rest) = kelvraPin(dir.path(), {"-v", "latest"});
  EXPECT_EQ(pin, "");
  EXPECT_TRUE(rest.empty());
  EXPECT_FALSE(pinFile(dir));
}

TEST(PinFile, IsTrimmedWhenReadAndRemovedForAnEmptyPin) {
  TempDir dir;
  ASSERT_TRUE(makeDirs(dir / ".kelvra-runtime"));
  ASSERT_TRUE(writeFile(pinFilePath(dir.path()), "  1.5.0 \n\n"));
  EXPECT_EQ(readPinnedKelvraVersion(dir.path()), "1.5.0");
  ASSERT_TRUE(writePinnedKelvraVersion(dir.path(), "2.0"));
  EXPECT_EQ(pinFile(dir), "2.0\n");
  ASSERT_TRUE(writePinnedKelvraVersion(dir.path(), ""));
  EXPECT_FALSE(pinFile(dir));
  EXPECT_TRUE(writePinnedKelvraVersion(dir.path(), "")) << "removing a missing pin succeeds";
}

TEST(NeedsInstall, FollowsTheMarkerAndTheRecordedPin) {
  TempDir dir;
  EXPECT_TRUE(needsInstall(dir.path(), ""));
  EXPECT_TRUE(needsInstall(dir.path(), "1.5.0"));
  ASSERT_TRUE(makeDirs(dir / ".kelvra-runtime"));
  ASSERT_TRUE(writeFile(installedMarkerPath(dir.path()), "kelvra installed"));
  // Once the marker exists, an empty pin accepts whatever is installed. A given pin must equal the
  // trimmed file content as text, so 1.5 does not match 1.5.0.
  EXPECT_FALSE(needsInstall(dir.path(), ""));
  EXPECT_TRUE(needsInstall(dir.path(), "1.5.0"));
  ASSERT_TRUE(writeFile(pinFilePath(dir.path()), "  1.5.0 \n\n"));
  EXPECT_FALSE(needsInstall(dir.path(), "1.5.0"));
  EXPECT_TRUE(needsInstall(dir.path(), "1.5"));
}

TEST(SyncPinWithInstallSpec, FirstArgumentNamingKelvraDecides) {
  struct Case {
    Args args;
    std::optional<std::string> after;  // pin file content; nullopt: no file
  };
  const std::string before = "9.9\n";
  // Everything after == is kept as it stands, even ";extra". A bare name drops the pin, while
  // another operator, another case or a longer package name leaves it alone.
  const Case cases[] = {
      {{"install", "kelvra==1.5.0"}, "1.5.0\n"},
      {{"install", "kelvra[slim]==1.5.0"}, "1.5.0\n"},
      {{"install", "kelvra ==1.5.0"}, "1.5.0\n"},
      {{"install", "kelvra==1.5.0;extra"}, "1.5.0;extra\n"},
      {{"install", "requests", "kelvra==2.0", "kelvra==3.0"}, "2.0\n"},
      {{"install", "kelvra"}, std::nullopt},
      {{"install", "-U", "kelvra"}, std::nullopt},
      {{"install", "kelvra>=1.0"}, before},
      {{"install", "KELVRA==2.0"}, before},
      {{"install", "kelvra-extra==2.0"}, before},
      {{"uninstall", "kelvra"}, before},
      {{"install"}, before},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Starting from a pin that no case installs keeps replaced, removed and untouched apart.
    ASSERT_TRUE(writePinnedKelvraVersion(dir.path(), "9.9"));
    syncPinWithInstallSpec(dir.path(), c.args);
    EXPECT_EQ(pinFile(dir), c.after) << c.args.back();
  }
}
