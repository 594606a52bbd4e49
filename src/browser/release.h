#pragma once
// The Lightpanda release this build installs: compiled in per platform, or read
// from the file that KELVRA_BROWSER_RELEASE names (mirrors, offline installs, tests).
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

struct browserSpec {
  std::string Key;      // platform key
  std::string Version;  // Lightpanda release version
  std::string URL;      // http(s):// or file:// address of the asset
  int64_t Size = 0;     // asset size in bytes; 0 or less: unknown
  std::string SHA256;   // 64 hexadecimal digits
  bool Archive = false; // the asset is a zip holding the executable
  std::string Binary;   // file name of the executable in the browser directory
};

// The compiled-in release for a platform key; an error whose code is
// std::errc::not_supported when none is pinned there.
Result<browserSpec> pinnedBrowserRelease(std::string_view platformKey);

// The release for this build: the KELVRA_BROWSER_RELEASE file when that is set,
// else the compiled-in pin. An unreadable or invalid file is an error, never a
// silent fall-back to the pin.
Result<browserSpec> browserSpecForHost();

// A release read from JSON: an object with "url", "size", "sha256", "version" and
// optionally "archive" (default false), "binary" (default "lightpanda") and "key"
// (which must then name `platformKey`). Validated as validateBrowserSpec does.
Result<browserSpec> parseBrowserRelease(std::string_view json, std::string_view platformKey);

// Checks what the installer relies on: a URL with an http, https or file scheme, a
// 64-digit hexadecimal digest, a version and key without white space, and a binary
// name that is a plain file name not starting with "." (so it cannot leave the
// browser directory or collide with the stamp, the pid files or a download).
Result<> validateBrowserSpec(const browserSpec& spec);
