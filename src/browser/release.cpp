/*
 * Settles which browser release to install and hands it on as a browserSpec. browserSpecForHost
 * picks the source: the table of pins, or a JSON file named by the environment. JSON goes through
 * parseBrowserRelease, which lays the fields over defaults, compares the key with the platform and
 * then calls validateBrowserSpec. A pin is returned without that validation, so an edited pin has
 * to meet the same rules by itself.
 */
#include "browser/release.h"

#include <array>
#include <cctype>

#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/json_field.h"
#include "common/platform.h"
#include "common/text.h"

using nlohmann::json;

namespace {

// The version stands here and again in pinnedBrowserRelease. Moving to another release means
// changing both, along with the size and digest of each pin, or the download fails verification.
constexpr std::string_view kReleaseBase =
    "https://github.com/lightpanda-io/browser/releases/download/1.0.0/";

struct Pin {
  std::string_view key;
  std::string_view asset;
  int64_t size;
  std::string_view sha256;
};

constexpr std::array kPins = {
    Pin{"linux-x64", "lightpanda-x86_64-linux", 188268424,
        "aa5a4b8ed53d1e38b3c73f5b2647d0a84a82e6744557f45f9a9c85858aa031c3"},
    Pin{"linux-arm64", "lightpanda-aarch64-linux", 192757248,
        "69791924bcee43b13b224af4c845622c5fe66fdbc1b8143bfaa39ca8f85244f5"},
};

bool isHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool hasSpace(std::string_view s) {
  for (char c : s)
    if (std::isspace(static_cast<unsigned char>(c))) return true;
  return false;
}

}  // namespace

Result<browserSpec> pinnedBrowserRelease(std::string_view platformKey) {
  for (const Pin& pin : kPins) {
    if (pin.key != platformKey) continue;
    return browserSpec{std::string(pin.key), "1.0.0", std::string(kReleaseBase) + std::string(pin.asset),
                       pin.size, std::string(pin.sha256), false, "lightpanda"};
  }
  return fail("headless browser is not available for platform " + quote(platformKey),
              std::make_error_code(std::errc::not_supported));
}

Result<> validateBrowserSpec(const browserSpec& spec) {
  std::string scheme = toLower(spec.URL.substr(0, spec.URL.find("://") + 1));
  if (scheme != "http:" && scheme != "https:" && scheme != "file:")
    return fail("url " + quote(spec.URL) + " is not an http, https or file URL");
  if (!isHexDigest(spec.SHA256))
    return fail("sha256 " + quote(spec.SHA256) + " is not 64 hexadecimal digits");
  // The install stamp is "key version", trimmed when read back: a trailing blank in the version
  // would never match again, and an inner one would blur where the key ends.
  if (spec.Version.empty() || hasSpace(spec.Version))
    return fail("version " + quote(spec.Version) + " is empty or holds white space");
  if (spec.Key.empty() || hasSpace(spec.Key))
    return fail("key " + quote(spec.Key) + " is empty or holds white space");
  if (spec.Binary.empty() || spec.Binary[0] == '.' || spec.Binary.find('/') != std::string::npos)
    return fail("binary " + quote(spec.Binary) + " is not a plain file name");
  return {};
}

Result<browserSpec> parseBrowserRelease(std::string_view text, std::string_view platformKey) {
  auto parsed = parseJsonDocument<json>(text);
  if (!parsed) return tl::unexpected(parsed.error());
  const json& doc = *parsed;
  if (!doc.is_object()) return fail("the document is not a JSON object");
  // What an omitted field falls back to. The empty version, URL and digest fail validation, which
  // makes those three required; a size of 0 merely skips the size check.
  browserSpec spec{std::string(platformKey), "", "", 0, "", false, "lightpanda"};
  try {
    readOptionalField(doc, "key", spec.Key);
    readOptionalField(doc, "version", spec.Version);
    readOptionalField(doc, "url", spec.URL);
    readOptionalField(doc, "size", spec.Size);
    readOptionalField(doc, "sha256", spec.SHA256);
    readOptionalField(doc, "archive", spec.Archive);
    readOptionalField(doc, "binary", spec.Binary);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  if (spec.Key != platformKey)
    return fail("key " + quote(spec.Key) + " does not name this platform " + quote(platformKey));
  if (auto valid = validateBrowserSpec(spec); !valid) return tl::unexpected(valid.error());
  return spec;
}

Result<browserSpec> browserSpecForHost() {
  std::string path = getEnv("KELVRA_BROWSER_RELEASE");
  if (path.empty()) return pinnedBrowserRelease(hostPlatformKey());
  auto text = readFile(path);
  if (!text) return wrap("browser release: ", text.error());
  auto spec = parseBrowserRelease(*text, hostPlatformKey());
  if (!spec) return wrap("browser release " + path + ": ", spec.error());
  return spec;
}
