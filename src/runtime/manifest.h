#pragma once
// The runtime manifest: one downloadable CPython archive per platform.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/result.h"

struct RuntimeSpec {
  std::string Kind;
  std::string Arch;
  std::string URL;
  int64_t Size = 0;  // 0 or less: unknown
  std::string SHA256;
};

struct RuntimeManifest {
  int64_t Version = 0;
  std::string Python;
  std::string PBSTag;
  std::map<std::string, RuntimeSpec> Platforms;
};

// Decodes and checks a manifest. Errors start with `source`, the file's name, and
// name the key path of a bad value; a `size` must be exactly a 64-bit signed
// integer and every `sha256` 64 hexadecimal digits.
Result<RuntimeManifest> parseRuntimeManifest(std::string_view json,
                                             const std::string& source = "runtime.json");
// The compiled-in manifest, or the file named by KELVRA_RUNTIME_MANIFEST.
Result<RuntimeManifest> readRuntimeManifest();
Result<RuntimeSpec> runtimeSpecForHost(const RuntimeManifest& manifest);
