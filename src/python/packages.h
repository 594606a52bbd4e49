#pragma once
// Installing and upgrading the application package with pip inside the runtime,
// and the policy of when to do either.
#include <chrono>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/result.h"

using TimePoint = std::chrono::steady_clock::time_point;

bool kelvraIsInstalled(const std::string& installDir);
// After a successful `uninstall` that names kelvra: the installed marker goes, so
// the next application run installs the package again.
void forgetUninstalledKelvra(const std::string& installDir, const std::vector<std::string>& args);
Result<> installKelvra(const std::string& installDir, const std::string& python,
                       const std::string& pin, TimePoint start);
Result<> upgradeKelvra(const std::string& installDir, const std::string& python, TimePoint start);
Result<> ensurePip(const std::string& installDir, const std::string& python);
// The fixed environment of the launcher's own pip runs and of bundled modules.
// With `writeBytecode`, the standard library modules the run imports are compiled and
// kept (an install: the application's first run then finds them compiled).
EnvList pipEnv(const std::string& installDir, bool writeBytecode = false);

// Installs the package when it is missing or another version is pinned, and
// upgrades an unpinned one before `api` and `gui`; both under the install
// directory's lock. Nothing to do under Termux.
Result<> ensureKelvraPackage(const std::string& installDir, const std::string& python,
                             const std::vector<std::string>& args, const std::string& pin);
