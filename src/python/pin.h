#pragma once
// The application's version pin: `-v <version>` / `-v latest` on the command line,
// recorded in <install dir>/.kelvra-runtime/.kelvra-version.
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

// (effective pin, remaining arguments)
std::pair<std::string, std::vector<std::string>> kelvraPin(const std::string& installDir,
                                                           const std::vector<std::string>& args);
std::string readPinnedKelvraVersion(const std::string& installDir);
Result<> writePinnedKelvraVersion(const std::string& installDir, const std::string& pin);
bool needsInstall(const std::string& installDir, const std::string& pin);
// The distribution name of a requirement argument: up to "=", ";", blank or tab,
// then up to "[".
std::string requirementName(const std::string& arg);
// After a successful `install`: an argument naming kelvra decides the new pin.
void syncPinWithInstallSpec(const std::string& installDir, const std::vector<std::string>& args);
