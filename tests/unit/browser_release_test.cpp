// The pinned Lightpanda releases and the release files that replace them.
#include "browser/release.h"

#include <gtest/gtest.h>

#include "browser/commands.h"
#include "support/test_support.h"

namespace {

// Checks where a browser release description comes from and what is accepted: the compiled-in pin
// for a platform key, a JSON release file parsed for such a key, and the file an environment
// variable points at. The calls give back either a spec or an error, so the tests assert which one
// they hold before reading it, and compare the expected messages as exact text. The string below
// has the length and alphabet of a SHA-256 digest in hexadecimal and is spliced into the JSON
// inputs.
const std::string kDigest(64, 'a');

TEST(BrowserRelease, PinsForLinuxAndNothingElse) {
  auto x64 = pinnedBrowserRelease("linux-x64");
  ASSERT_TRUE(x64.has_value());
  // URL, size, digest and version describe one download, so moving a pin means changing these
  // literals together with it.
  EXPECT_EQ(x64->URL,
            "https://github.com/lightpanda-io/browser/releases/download/1.0.0/lightpanda-x86_64-linux");
  EXPECT_EQ(x64->Size, 188268424);
  EXPECT_EQ(x64->SHA256, "aa5a4b8ed53d1e38b3c73f5b2647d0a84a82e6744557f45f9a9c85858aa031c3");
  EXPECT_EQ(x64->Version, "1.0.0");
  EXPECT_EQ(x64->Binary, "lightpanda");
  EXPECT_FALSE(x64->Archive);
  auto arm = pinnedBrowserRelease("linux-arm64");
  ASSERT_TRUE(arm.has_value());
  EXPECT_EQ(arm->URL,
            "https://github.com/lightpanda-io/browser/releases/download/1.0.0/lightpanda-aarch64-linux");
  EXPECT_EQ(arm->Size, 192757248);
  // The compiled-in pins pass the same checks as a release file.
  EXPECT_TRUE(validateBrowserSpec(*x64).has_value());
  EXPECT_TRUE(validateBrowserSpec(*arm).has_value());

  for (const char* key : {"darwin-arm64", "darwin-x64", "windows-amd64", "android"}) {
    auto none = pinnedBrowserRelease(key);
    // ASSERT ends the test here, because error() may be read only when there is no value; the
    // streamed key tells which platform failed.
    ASSERT_FALSE(none.has_value()) << key;
    EXPECT_EQ(none.error().code, std::errc::not_supported);
    EXPECT_EQ(none.error().message,
              std::string("headless browser is not available for platform \"") + key + "\"");
  }
}

TEST(BrowserRelease, FileFieldsDefaultsAndChecks) {
  // The raw string closes inside the sha256 quotes to let kDigest in, then reopens with the
  // closing quote. A size of -1 is accepted and kept as it is, and the extra "comment" field does
  // not make parsing fail.
  auto full = parseBrowserRelease(R"({"url": "file:///srv/lp.zip", "size": -1, "sha256": ")" +
                                      kDigest + R"(", "version": "1.1.0", "archive": true,
                                      "binary": "lp", "key": "linux-x64", "comment": "mirror"})",
                                  "linux-x64");
  ASSERT_TRUE(full.has_value()) << full.error().message;
  EXPECT_EQ(full->Key, "linux-x64");
  EXPECT_EQ(full->Size, -1);
  EXPECT_TRUE(full->Archive);
  EXPECT_EQ(full->Binary, "lp");

  // Key, archive and binary are left out: the key then comes from the second argument and the
  // other two from defaults. The upper-case scheme must pass as well.
  auto minimal = parseBrowserRelease(
      R"({"url": "HTTPS://mirror/lp", "sha256": ")" + kDigest + R"(", "version": "1.0.0"})", "darwin-arm64");
  ASSERT_TRUE(minimal.has_value()) << minimal.error().message;
  EXPECT_EQ(minimal->Key, "darwin-arm64");  // a release file serves any platform
  EXPECT_EQ(minimal->Binary, "lightpanda");
  EXPECT_FALSE(minimal->Archive);

  struct Case {
    std::string json, error;
  };
  // Starts with a comma and lacks the closing brace, so it can follow the fields of a case, which
  // then adds "}" itself.
  const std::string digest = R"(, "sha256": ")" + kDigest + R"(")";
  // The second input also lacks url, version and digest, yet the size is what gets reported, so
  // the number is refused before those checks. A missing string field shows up as "" in its
  // message.
  const Case bad[] = {
      {"{", "invalid JSON syntax at line 1, column 2"},
      {R"({"key": "linux-x64", "size": 1e400})", "size: number out of range"},
      {R"({"url": "https://m/lp", "version": "1.0.0", "sha256": "abc"})",
       R"(sha256 "abc" is not 64 hexadecimal digits)"},
      {R"({"url": "https://m/lp", "version": "1.0.0"})", R"(sha256 "" is not 64 hexadecimal digits)"},
      {R"({"url": "m/lp", "version": "1.0.0")" + digest + "}", R"(url "m/lp" is not an http, https or file URL)"},
      {R"({"url": "https://m/lp", "version": "1 0")" + digest + "}",
       R"(version "1 0" is empty or holds white space)"},
      {R"({"url": "https://m/lp")" + digest + "}", R"(version "" is empty or holds white space)"},
      {R"({"url": "https://m/lp", "version": "1", "binary": "a/b")" + digest + "}",
       R"(binary "a/b" is not a plain file name)"},
      {R"({"url": "https://m/lp", "version": "1", "binary": ".version")" + digest + "}",
       R"(binary ".version" is not a plain file name)"},
      {R"({"url": "https://m/lp", "version": "1", "key": "linux-arm64")" + digest + "}",
       R"(key "linux-arm64" does not name this platform "linux-x64")"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.json);
    auto got = parseBrowserRelease(c.json, "linux-x64");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.error);
  }
  auto wrongType = parseBrowserRelease(R"({"url": "https://m/lp", "version": "1", "size": "big")" + digest + "}",
                                       "linux-x64");
  EXPECT_FALSE(wrongType.has_value());
}

TEST(BrowserRelease, AnUnreadableReleaseFileIsAnErrorNotThePin) {
  TempDir dir;
  // Nothing creates this path in the new directory, so opening it fails. The error has to come
  // back even on a host that has a pin.
  ScopedEnv release("KELVRA_BROWSER_RELEASE", dir / "missing.json");
  auto spec = browserSpecForHost();
  ASSERT_FALSE(spec.has_value());
  EXPECT_EQ(spec.error().message,
            "browser release: open " + (dir / "missing.json") + ": No such file or directory");
}

TEST(BrowserStatus, AnUnsupportedPlatformPrintsOneLineAndFails) {
  testing::internal::CaptureStdout();
  // Passing in the error for another platform reaches the unsupported branch on a host that has a
  // pin too. The printed name still comes from the build's host, not from the darwin-arm64 key.
  int status = printBrowserStatus(pinnedBrowserRelease("darwin-arm64"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 1);
  // This build's own operating system and processor, as Go names them.
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(out, "browser:     unsupported on linux/amd64\n");
#elif defined(__linux__) && defined(__aarch64__)
  EXPECT_EQ(out, "browser:     unsupported on linux/arm64\n");
#endif
}

}  // namespace
