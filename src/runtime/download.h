#pragma once
// Fetching the runtime archive into the install directory's cache, or reusing the
// archive already there, verified either way.
#include <string>

#include "common/result.h"
#include "runtime/manifest.h"

// A cached archive of the expected size (any size when the manifest gives none) is
// verified and reused without network; otherwise it is downloaded again.
Result<> downloadRuntime(const std::string& installDir, const std::string& cachePath,
                         const RuntimeSpec& spec);
