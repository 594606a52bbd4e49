#pragma once
// The launcher's entry and its one dispatcher: each command line takes one road.
#include <string>
#include <vector>

#include "common/dirs.h"
#include "common/result.h"
#include "common/version.h"

int runMain(const Dirs& dirs, const std::vector<std::string>& args);
void printHelp(const Dirs& dirs);
// `kelvra-run -v <version>` or `-v latest` alone: install as pinned, then say so.
int runPinOnly(const Dirs& dirs, const std::string& pin);
// Refuses an install directory that Python cannot run from (a ':' in its path),
// with what to do about it.
Result<> checkInstallDirUsable(const Dirs& dirs);
