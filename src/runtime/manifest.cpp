/*
 * Turns manifest text into a RuntimeManifest and picks the entry for the host. readRuntimeManifest
 * chooses the source text, parseRuntimeManifest parses it as JSON, and a Decoder walks the result
 * from the top level into each platform, carrying the key path along for error messages. The first
 * bad value ends the walk with an error, so callers get a whole manifest or none.
 */
#include "runtime/manifest.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "common/embedded.h"
#include "common/fs.h"
#include "common/json_field.h"
#include "common/platform.h"
#include "common/text.h"

using nlohmann::json;

namespace {

// Decodes one document, naming the file and the key path of whatever is wrong
// ("platforms.linux-x64.size: expected a number"), never the JSON library's ids.
class Decoder {
 public:
  explicit Decoder(std::string source) : source_(std::move(source)) {}

  tl::unexpected<Error> error(const std::string& path, const std::string& what) const {
    return fail(source_ + ": " + (path.empty() ? what : path + ": " + what));
  }

  // An absent key is no error and leaves `out` as it was, so the field keeps its default.
  Result<> text(const json& obj, const std::string& path, const char* key, std::string& out) const {
    const json* value = optionalField(obj, key);
    if (!value) return {};
    if (!value->is_string()) return error(join(path, key), "expected a string");
    out = value->get<std::string>();
    return {};
  }

  // A number only when it is exactly a 64-bit signed integer: 218.5, 1e30 and
  // 2^63 are errors, not 218, a negative number and undefined behaviour.
  Result<> integer(const json& obj, const std::string& path, const char* key, int64_t& out) const {
    const json* value = optionalField(obj, key);
    if (!value) return {};
    if (!value->is_number()) return error(join(path, key), "expected a number");
    // The library counts unsigned numbers as integers too, so they are excluded here and get their
    // own range check below.
    if (value->is_number_integer() && !value->is_number_unsigned()) {
      out = value->get<int64_t>();
      return {};
    }
    if (value->is_number_unsigned() && value->get<uint64_t>() <= uint64_t(INT64_MAX)) {
      out = static_cast<int64_t>(value->get<uint64_t>());
      return {};
    }
    // 2^63 is the first double past the range; every double below it that has no
    // fraction converts exactly.
    double d = value->is_number_float() ? value->get<double>() : 0x1p63;
    // Here 218.0 passes as 218, 218.5 fails the trunc test and 1e30 the upper bound. An unsigned
    // value above INT64_MAX arrives as 2^63 and fails that bound too. The range test has to
    // precede the cast, which is undefined for values that do not fit.
    if (std::trunc(d) == d && d >= -0x1p63 && d < 0x1p63) {
      out = static_cast<int64_t>(d);
      return {};
    }
    return error(join(path, key), value->dump() + " is not a whole number in the 64-bit range");
  }

  Result<> digest(const json& obj, const std::string& path, std::string& out) const {
    if (auto read = text(obj, path, "sha256", out); !read) return read;
    // A missing digest gets here as an empty string and fails the length test, which makes sha256
    // the one required member of a platform.
    bool hex = out.size() == 64 && out.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (!hex) return error(join(path, "sha256"), "expected 64 hexadecimal digits");
    return {};
  }

  Result<> spec(const json& obj, const std::string& path, RuntimeSpec& s) const {
    if (!obj.is_object()) return error(path, "expected an object");
    for (auto [key, field] : {std::pair{"kind", &s.Kind}, {"arch", &s.Arch}, {"url", &s.URL}}) {
      if (auto read = text(obj, path, key, *field); !read) return read;
    }
    if (auto read = integer(obj, path, "size", s.Size); !read) return read;
    return digest(obj, path, s.SHA256);
  }

  Result<RuntimeManifest> document(const json& doc) const {
    if (!doc.is_object()) return error("", "the document is not a JSON object");
    RuntimeManifest m;
    // The readers return Result<>, a different type from this function's, so an error has to be
    // repacked instead of returned directly.
    if (auto read = integer(doc, "", "version", m.Version); !read) return tl::unexpected(read.error());
    if (auto read = text(doc, "", "python", m.Python); !read) return tl::unexpected(read.error());
    if (auto read = text(doc, "", "pbs_tag", m.PBSTag); !read) return tl::unexpected(read.error());
    if (const json* platforms = optionalField(doc, "platforms")) {
      if (!platforms->is_object()) return error("platforms", "expected an object");
      for (const auto& [key, value] : platforms->items()) {
        // operator[] creates the entry before it is decoded; a failure can leave it half filled,
        // but then m is discarded as a whole.
        if (auto read = spec(value, "platforms." + key, m.Platforms[key]); !read)
          return tl::unexpected(read.error());
      }
    }
    // Covers both a missing platforms member and an empty one.
    if (m.Platforms.empty()) return error("", "no platforms defined");
    return m;
  }

 private:
  static std::string join(const std::string& path, const char* key) {
    return path.empty() ? key : path + "." + key;
  }

  std::string source_;
};

}  // namespace

Result<RuntimeManifest> parseRuntimeManifest(std::string_view text, const std::string& source) {
  Decoder decoder(source);
  auto doc = parseJsonDocument<json>(text);
  if (!doc) return decoder.error("", doc.error().message);
  return decoder.document(*doc);
}

Result<RuntimeManifest> readRuntimeManifest() {
  // A mirror or an offline install can point the launcher at its own manifest.
  std::string path = getEnv("KELVRA_RUNTIME_MANIFEST");
  if (path.empty()) return parseRuntimeManifest(embeddedManifest());
  // A file that cannot be read is an error; the embedded manifest does not step in for it.
  auto text = readFile(path);
  if (!text) return wrap("runtime manifest: ", text.error());
  return parseRuntimeManifest(*text, path);
}

Result<RuntimeSpec> runtimeSpecForHost(const RuntimeManifest& manifest) {
  auto key = std::string(hostPlatformKey());
  auto it = manifest.Platforms.find(key);
  if (it == manifest.Platforms.end())
    return fail("no runtime in manifest for platform " + quote(key));
  return it->second;
}
