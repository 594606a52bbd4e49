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

Result<> downloadRuntime(const std::string& installDir, const std::string& cachePath,
                         const RuntimeSpec& spec) {
  if (auto made = makeDirs(runtimeStateDir(installDir)); !made) return made;
  if (int64_t cached = fileSize(cachePath); cached > 0) {
    if (spec.Size <= 0 || spec.Size == cached) {
      std::printf("runtime: using cached download (%s)\n", humanBytes(cached).c_str());
      flushStandardOutput();
      return verifyOrDiscard(cachePath, spec.SHA256, kLogPrefix);
    }
    std::printf("runtime: cached download incomplete, re-downloading\n");
  }
  std::printf("runtime: downloading CPython %s (%s)\n  %s\n", cpythonVersion,
              humanBytes(spec.Size).c_str(), redactedUrl(spec.URL).c_str());
  flushStandardOutput();
  return downloadFile({.url = spec.URL,
                       .size = spec.Size,
                       .sha256 = spec.SHA256,
                       .partPath = partName(installDir),
                       .path = cachePath,
                       .logPrefix = kLogPrefix});
}
