#include <gtest/gtest.h>

#include "common/embedded.h"
#include "common/fs.h"
#include "common/platform.h"
#include "runtime/manifest.h"
#include "runtime/manifest_check.h"
#include "support/test_support.h"

TEST(RuntimeManifest, ShippedManifestHasEveryPlatformWithADigest) {
  auto m = parseRuntimeManifest(embeddedManifest());
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->Version, 1);
  EXPECT_EQ(m->Python, "3.14.7");
  EXPECT_EQ(m->PBSTag, "20260805");
  for (const char* key : {"linux-x64", "linux-arm64", "darwin-x64", "darwin-arm64", "windows-amd64", "android"}) {
    ASSERT_TRUE(m->Platforms.count(key)) << key;
    const RuntimeSpec& s = m->Platforms.at(key);
    EXPECT_EQ(s.SHA256.size(), 64u) << key;
    EXPECT_TRUE(s.URL.rfind("https://", 0) == 0) << key;
  }
  EXPECT_EQ(m->Platforms.at("android").Size, 22477276);
  EXPECT_EQ(baseName(m->Platforms.at("linux-x64").URL),
            "cpython-3.14.7+20260805-x86_64-unknown-linux-gnu-install_only_stripped.tar.gz");
  auto spec = runtimeSpecForHost(*m);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->Kind, "pbs");
}

TEST(RuntimeManifest, DecodingErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"version":1,"platforms":{}})", "runtime.json: no platforms defined"},
      {R"({"version":1})", "runtime.json: no platforms defined"},
      {R"({"platforms":null})", "runtime.json: no platforms defined"},
      {R"({"platforms":{"linux-x64":{"size":"12"}}})", "type must be number"},
      {R"({"version":"1","platforms":{"x":{}}})", "type must be number"},
      {R"({"platforms":{"x":{"url":5}}})", "type must be string"},
      {R"({"platforms":[1]})", "must be an object"},
      {R"({"platforms":)", "invalid JSON"},
      {R"([])", "not a JSON object"},
  };
  for (const auto& [text, want] : cases) {
    auto m = parseRuntimeManifest(text);
    ASSERT_FALSE(m) << text;
    EXPECT_NE(m.error().message.find(want), std::string::npos) << text << " -> " << m.error().message;
  }
}

TEST(RuntimeManifest, ExtraKeysAreIgnoredAndNothingElseIsValidated) {
  auto m = parseRuntimeManifest(
      R"({"comment":"x","version":1,"platforms":{"linux-x64":{"kind":"odd","url":"","sha256":"AB","extra":[1]}}})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->Platforms.at("linux-x64").Kind, "odd");
  EXPECT_EQ(m->Platforms.at("linux-x64").Size, 0);
}

TEST(RuntimeManifest, MissingPlatformIsNamedInQuotes) {
  auto m = parseRuntimeManifest(R"({"platforms":{"plan9-mips":{}}})");
  ASSERT_TRUE(m);
  auto spec = runtimeSpecForHost(*m);
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error().message, "no runtime in manifest for platform \"" + std::string(hostPlatformKey()) + "\"");
}

TEST(RuntimeManifest, EnvironmentFileReplacesTheCompiledInOne) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir / "m.json", R"({"platforms":{"linux-x64":{"url":"file:///x.tar.gz","sha256":"00"}}})"));
  ScopedEnv env("KELVRA_RUNTIME_MANIFEST", dir / "m.json");
  auto m = readRuntimeManifest();
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->Platforms.at("linux-x64").URL, "file:///x.tar.gz");
  ScopedEnv missing("KELVRA_RUNTIME_MANIFEST", dir / "absent.json");
  EXPECT_FALSE(readRuntimeManifest());
}

TEST(RuntimeManifest, QuickStartCheckAgreesWithTheFullParse) {
  // `surely`: the single pass settles it without the full parse. Whatever it is not
  // sure of must still come out as the full parse says.
  struct Case {
    const char* json;
    bool surely;
  };
  const Case cases[] = {
      {R"({"version":1,"platforms":{"linux-x64":{"url":"https:\/\/x\ty","size":-0,"sha256":"ab"}}})", true},
      {R"( {"comment":[{"a":[true,false,null,-1.5e+3]}],"platforms":{"x":{"extra":{"n":{}}}}} )", true},
      {R"({"platforms":{"x":{"size":123456789012345678}}})", true},
      {R"({"platforms":{"x":{"size":1234567890123456789}}})", false},
      {R"({"platforms":{"x":{"size":1.5}}})", false},
      {R"({"platforms":{"x":{}}}x)", false},
      {R"({"platforms":{"x":{}},"platforms":{}})", false},
      {R"({"platforms":{"x":{"size":"12"}}})", false},
      {R"({"version":"1","platforms":{"x":{}}})", false},
      {R"({"python":"3.14","platforms":{"x":{"url":5}}})", false},
      {R"({"platforms":{"x":{"kind":null}}})", false},
      {R"({"platforms":{"x":{"url":"\u0041"}}})", false},
      {"{\"platforms\":{\"x\":{\"url\":\"caf\xc3\xa9\"}}}", false},
      {"{\"platforms\":{\"x\":{\"url\":\"caf\xe9\"}}}", false},
      {"{\"platforms\":{\"x\":{\"url\":\"a\nb\"}}}", false},
      {R"({"platforms":{"x":{"n":01}}})", false},
      {R"({"platforms":{"x":{"n":[1,]}}})", false},
      {R"({"platforms":{"x":{"n":tru}}})", false},
      {R"({"platforms":{}})", false},
      {R"({"platforms":null})", false},
      {R"({"platforms":[{}]})", false},
      {R"({"platforms":{"x":{}})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(manifestSurelyValid(c.json), c.surely);
    auto parsed = parseRuntimeManifest(c.json);
    auto checked = checkRuntimeManifest(c.json);
    ASSERT_EQ(checked.has_value(), parsed.has_value());
    if (!parsed) {
      EXPECT_EQ(checked.error().message, parsed.error().message);
    }
  }
  // The shipped manifest must never need the full parse at start-up.
  EXPECT_TRUE(manifestSurelyValid(embeddedManifest()));
}
