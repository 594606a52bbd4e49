/*
 * Returns the runtime archive as an open, verified descriptor, taken from the cache if possible
 * and from the network otherwise. A size comparison comes first because it needs no reading of the
 * file; only a cached archive that passes it is hashed. Both ways check against the same SHA-256
 * from the spec.
 */
#include "runtime/download.h"

#include <cstdio>

#include "common/download.h"
#include "common/fs.h"
#include "common/standard_streams.h"
#include "common/text.h"
#include "common/url.h"
#include "common/version.h"
#include "runtime/layout.h"

namespace {

constexpr const char* kLogPrefix = "runtime: ";

}  // namespace

Result<FileDescriptor> downloadRuntime(const std::string& installDir, const std::string& cachePath,
                                       const RuntimeSpec& spec) {
  if (auto made = makeDirs(runtimeStateDir(installDir)); !made) return tl::unexpected(made.error());
  if (int64_t cached = fileSize(cachePath); cached > 0) {
    // A spec size of zero or less means unknown, so the hash alone decides.
    if (spec.Size <= 0 || spec.Size == cached) {
      std::printf("runtime: using cached download (%s)\n", humanBytes(cached).c_str());
      flushStandardOutput();
      auto verified = openVerified(cachePath, spec.SHA256, kLogPrefix);
      // Only operation_not_permitted leads on to a new download; any other error goes back to the
      // caller.
      if (verified || verified.error().code != std::errc::operation_not_permitted) return verified;
      std::printf("runtime: %s; downloading it again\n", verified.error().message.c_str());
    } else {
      std::printf("runtime: cached download incomplete, re-downloading\n");
    }
  }
  std::string size = spec.Size > 0 ? humanBytes(spec.Size) : "size unknown";
  std::printf("runtime: downloading CPython %s (%s)\n  %s\n", cpythonVersion, size.c_str(),
              redactedUrl(spec.URL).c_str());
  flushStandardOutput();
  return downloadFile({.url = spec.URL,
                       .size = spec.Size,
                       .sha256 = spec.SHA256,
                       .partPath = partName(installDir),
                       .path = cachePath,
                       .logPrefix = kLogPrefix});
}
