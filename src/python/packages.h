#pragma once
// Installing and upgrading the application package with pip inside the runtime.
#include <chrono>
#include <string>

#include "common/result.h"
#include "python/process.h"

using TimePoint = std::chrono::steady_clock::time_point;

bool kelvraIsInstalled(const std::string& installDir);
Result<> installKelvra(const std::string& installDir, const std::string& python,
                       const std::string& pin, TimePoint start);
Result<> upgradeKelvra(const std::string& installDir, const std::string& python, TimePoint start);
Result<> ensurePip(const std::string& installDir, const std::string& python);
// The fixed environment of the launcher's own pip runs and of bundled modules.
EnvList pipEnv(const std::string& installDir);
