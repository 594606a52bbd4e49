#pragma once
// Fetching the runtime archive into the install directory's cache, or reusing the
// archive already there, verified either way.
#include <string>

#include "common/fs.h"
#include "common/result.h"
#include "runtime/manifest.h"

// A cached archive of the expected size (any size when the manifest gives none) is
// verified and reused without network; otherwise it is downloaded again (also when
// others may write it). The result is the verified archive, open: extract from it,
// not from the path, which may have changed since.
Result<FileDescriptor> downloadRuntime(const std::string& installDir, const std::string& cachePath,
                                       const RuntimeSpec& spec);
