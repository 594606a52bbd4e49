#include "runtime/manifest.h"

#include <nlohmann/json.hpp>

#include "common/embedded.h"
#include "common/fs.h"
#include "common/json_field.h"
#include "common/platform.h"
#include "common/text.h"

using nlohmann::json;

namespace {

void from_json(const json& j, RuntimeSpec& s) {
  readOptionalField(j, "kind", s.Kind);
  readOptionalField(j, "arch", s.Arch);
  readOptionalField(j, "url", s.URL);
  readOptionalField(j, "size", s.Size);
  readOptionalField(j, "sha256", s.SHA256);
}

}  // namespace

Result<RuntimeManifest> parseRuntimeManifest(std::string_view text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail("runtime.json: invalid JSON syntax");
  RuntimeManifest m;
  try {
    if (!doc.is_object()) return fail("runtime.json: the document is not a JSON object");
    readOptionalField(doc, "version", m.Version);
    readOptionalField(doc, "python", m.Python);
    readOptionalField(doc, "pbs_tag", m.PBSTag);
    if (const json* platforms = optionalField(doc, "platforms")) {
      if (!platforms->is_object()) return fail("runtime.json: \"platforms\" must be an object");
      for (const auto& [key, value] : platforms->items()) {
        if (!value.is_object())
          return fail("runtime.json: platform " + quote(key) + " must be an object");
        from_json(value, m.Platforms[key]);
      }
    }
  } catch (const json::exception& e) {
    return fail(std::string("runtime.json: ") + e.what());
  }
  if (m.Platforms.empty()) return fail("runtime.json: no platforms defined");
  return m;
}

Result<RuntimeManifest> readRuntimeManifest() {
  // A mirror or an offline install can point the launcher at its own manifest.
  std::string path = getEnv("KELVRA_RUNTIME_MANIFEST");
  if (path.empty()) return parseRuntimeManifest(embeddedManifest());
  auto text = readFile(path);
  if (!text) return wrap("runtime manifest: ", text.error());
  return parseRuntimeManifest(*text);
}

Result<RuntimeSpec> runtimeSpecForHost(const RuntimeManifest& manifest) {
  auto key = std::string(hostPlatformKey());
  auto it = manifest.Platforms.find(key);
  if (it == manifest.Platforms.end())
    return fail("no runtime in manifest for platform " + quote(key));
  return it->second;
}
