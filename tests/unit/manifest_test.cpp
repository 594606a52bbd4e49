/*
 * Checks how the text of a runtime manifest becomes a parsed manifest, and which message comes
 * back when it cannot. parseRuntimeManifest takes the text directly, readRuntimeManifest takes it
 * from the file that KELVRA_RUNTIME_MANIFEST names, and runtimeSpecForHost then picks the running
 * platform's entry. The quicker checkRuntimeManifest must agree with the full parse on both
 * success and message. Cases about a single field go through withEntry, whose good digest keeps
 * the digest check from failing first.
 */
#include <gtest/gtest.h>

#include "common/embedded.h"
#include "common/fs.h"
#include "common/platform.h"
#include "runtime/manifest.h"
#include "runtime/manifest_check.h"
#include "support/test_support.h"

// The version, tag, Android size and Linux archive name are literals here, so a change to the
// shipped manifest has to be made in this test as well.
TEST(RuntimeManifest, ShippedManifestHasEveryPlatformWithADigest) {
  auto m = parseRuntimeManifest(embeddedManifest());
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->Version, 1);
  EXPECT_EQ(m->Python, "3.14.7");
  EXPECT_EQ(m->PBSTag, "20260805");
  for (const char* key : {"linux-x64", "linux-arm64", "darwin-x64", "darwin-arm64", "windows-amd64", "android"}) {
    // Asserted rather than expected, because at() on the next line throws for a key that is
    // absent.
    ASSERT_TRUE(m->Platforms.count(key)) << key;
    const RuntimeSpec& s = m->Platforms.at(key);
    EXPECT_EQ(s.SHA256.size(), 64u) << key;
    EXPECT_TRUE(s.URL.rfind("https://", 0) == 0) << key;
  }
  EXPECT_EQ(m->Platforms.at("android").Size, 22477276);
  EXPECT_EQ(baseName(m->Platforms.at("linux-x64").URL),
            "cpython-3.14.7+20260805-x86_64-unknown-linux-gnu-install_only_stripped.tar.gz");
  // This part depends on the machine: the host running the test must have an entry, and its kind
  // must be "pbs".
  auto spec = runtimeSpecForHost(*m);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->Kind, "pbs");
}

namespace {

// The parentheses matter: braces would make a two-character string out of 64 and 'a' instead of 64
// hexadecimal digits.
const std::string kDigest(64, 'a');

// A one-platform manifest whose linux-x64 entry holds `fields` besides a good digest.
std::string withEntry(const std::string& fields) {
  // `fields` is a list of JSON members without outer braces or commas. An empty one adds no comma,
  // since a trailing comma would be a syntax error; "size":12 gives {"sha256":"aa...","size":12}
  // inside linux-x64.
  return R"({"platforms":{"linux-x64":{"sha256":")" + kDigest + "\"" + (fields.empty() ? "" : ",") +
         fields + "}}}";
}

}  // namespace

// Each error names the file and where in it the fault lies, never the JSON library's
// exception ids, so that a user editing a mirror's manifest can act on it.
TEST(RuntimeManifest, DecodingErrorsNameTheFileAndTheKey) {
  // Columns count from 1. On the second line of the split text, two spaces, {"x": and one more
  // space fill columns 1 to 8, so the stray brace is at 9; the cut-off text has 13 characters, so
  // its end is reported at 14. A wrong type is reported ahead of an empty platform list, as the
  // case with "version":"1" shows.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version":1,"platforms":{}})", "runtime.json: no platforms defined"},
      {R"({"version":1})", "runtime.json: no platforms defined"},
      {R"({"platforms":null})", "runtime.json: no platforms defined"},
      {withEntry(R"("size":"12")"), "runtime.json: platforms.linux-x64.size: expected a number"},
      {R"({"version":"1","platforms":{}})", "runtime.json: version: expected a number"},
      {withEntry(R"("url":5)"), "runtime.json: platforms.linux-x64.url: expected a string"},
      {R"({"platforms":[1]})", "runtime.json: platforms: expected an object"},
      {R"({"platforms":{"x":3}})", "runtime.json: platforms.x: expected an object"},
      {"{\"platforms\":\n  {\"x\": }}", "runtime.json: invalid JSON syntax at line 2, column 9"},
      {R"({"platforms":)", "runtime.json: invalid JSON syntax at line 1, column 14"},
      {R"([])", "runtime.json: the document is not a JSON object"},
  };
  for (const auto& [text, want] : cases) {
    auto m = parseRuntimeManifest(text);
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error().message, want) << text;
  }
}

// A size that is not exactly a 64-bit signed integer used to wrap to a negative
// number (undefined behaviour) or lose its fraction.
TEST(RuntimeManifest, SizeMustBeAWholeNumberInRange) {
  // What counts is the value, not its spelling: 218.0 is whole and so accepted. Negative sizes
  // pass too; the parser checks only that the number fits.
  const std::pair<const char*, int64_t> good[] = {
      {"218", 218}, {"-1", -1}, {"9223372036854775807", INT64_MAX}, {"218.0", 218}, {"0", 0},
  };
  for (const auto& [size, want] : good) {
    auto m = parseRuntimeManifest(withEntry(std::string(R"("size":)") + size));
    ASSERT_TRUE(m) << size << ": " << m.error().message;
    EXPECT_EQ(m->Platforms.at("linux-x64").Size, want) << size;
  }
  // 9223372036854775808 is one more than INT64_MAX, and 18446744073709551615 would turn into -1 if
  // it were simply cast to a signed 64-bit number.
  for (const char* size : {"218.5", "1e30", "9223372036854775808", "-1e19", "18446744073709551615"}) {
    auto m = parseRuntimeManifest(withEntry(std::string(R"("size":)") + size));
    ASSERT_FALSE(m) << size;
    // rfind with position 0 matches only at the start, so this pins the file and key but leaves
    // the wording after them free.
    EXPECT_EQ(m.error().message.rfind("runtime.json: platforms.linux-x64.size: ", 0), 0u) << m.error().message;
  }
}

// A digest of the wrong shape is refused before anything is downloaded.
TEST(RuntimeManifest, DigestMustBe64HexDigits) {
  // Upper-case digits are accepted as well as lower-case ones.
  const std::string upper(64, 'F');
  auto ok = parseRuntimeManifest(R"({"platforms":{"x":{"sha256":")" + upper + R"("}}})");
  ASSERT_TRUE(ok) << ok.error().message;
  // Too short, one digit short, one too long, the right length with a letter beyond f, and empty.
  for (const std::string& bad : {std::string("AB"), std::string(63, 'a'), std::string(65, 'a'),
                                 std::string(63, 'a') + "g", std::string()}) {
    auto m = parseRuntimeManifest(R"({"platforms":{"x":{"sha256":")" + bad + R"("}}})");
    ASSERT_FALSE(m) << bad;
    EXPECT_EQ(m.error().message, "runtime.json: platforms.x.sha256: expected 64 hexadecimal digits");
  }
  // A digest that is left out is refused with the same message as a malformed one, so no entry can
  // do without it.
  auto missing = parseRuntimeManifest(R"({"platforms":{"x":{"url":"u"}}})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "runtime.json: platforms.x.sha256: expected 64 hexadecimal digits");
}

// An unknown kind and an empty URL get through the parse, so code that uses a spec cannot rely on
// either having been checked. A size that is left out reads as 0.
TEST(RuntimeManifest, ExtraKeysAreIgnoredAndNothingElseIsValidated) {
  auto m = parseRuntimeManifest(withEntry(R"("comment":"x","kind":"odd","url":"","extra":[1])"));
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->Platforms.at("linux-x64").Kind, "odd");
  EXPECT_EQ(m->Platforms.at("linux-x64").Size, 0);
}

TEST(RuntimeManifest, MissingPlatformIsNamedInQuotes) {
  // Parsing succeeds although the host has no entry; the gap is reported only when the host's spec
  // is asked for.
  auto m = parseRuntimeManifest(R"({"platforms":{"plan9-mips":{"sha256":")" + kDigest + R"("}}})");
  ASSERT_TRUE(m);
  auto spec = runtimeSpecForHost(*m);
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error().message, "no runtime in manifest for platform \"" + std::string(hostPlatformKey()) + "\"");
}

TEST(RuntimeManifest, EnvironmentFileReplacesTheCompiledInOne) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir / "m.json", withEntry(R"("url":"file:///x.tar.gz")")));
  ScopedEnv env("KELVRA_RUNTIME_MANIFEST", dir / "m.json");
  auto m = readRuntimeManifest();
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->Platforms.at("linux-x64").URL, "file:///x.tar.gz");
  // Its errors name it, not the compiled-in runtime.json.
  ASSERT_TRUE(writeFile(dir / "bad.json", withEntry(R"("size":1.5)")));
  // Set on top of the earlier override of the same variable, which is still in scope; the latest
  // one decides what is read.
  ScopedEnv bad("KELVRA_RUNTIME_MANIFEST", dir / "bad.json");
  auto broken = readRuntimeManifest();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message.rfind(dir / "bad.json: platforms.linux-x64.size: ", 0), 0u)
      << broken.error().message;
  // A named file that cannot be read is an error; the compiled-in manifest does not step in for
  // it.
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
      {R"({"version":1,"platforms":{"linux-x64":{"url":"https:\/\/x\ty","size":-0,"sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}}})", true},
      {R"( {"comment":[{"a":[true,false,null,-1.5e+3]}],"platforms":{"x":{"extra":{"n":{}},"sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}}} )", true},
      {R"({"platforms":{"x":{"size":123456789012345678,"sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}}})", true},
      {R"({"platforms":{"x":{"size":1234567890123456789,"sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}}})", false},
      {R"({"platforms":{"x":{"size":1}}})", false},
      {R"({"platforms":{"x":{"sha256":"ab"}}})", false},
      {R"({"platforms":{"x":{"sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},"y":{"sha256":"\u0061"}}})", false},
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
    // Asserted, because the messages below may be compared only when both results hold an error.
    ASSERT_EQ(checked.has_value(), parsed.has_value());
    if (!parsed) {
      EXPECT_EQ(checked.error().message, parsed.error().message);
    }
  }
  // The shipped manifest must never need the full parse at start-up.
  EXPECT_TRUE(manifestSurelyValid(embeddedManifest()));
}
