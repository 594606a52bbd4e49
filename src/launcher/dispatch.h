#pragma once
// The launcher's entry and its one dispatcher: each command line takes one road.
#include <string>
#include <vector>

#include "common/result.h"
#include "common/version.h"

int runMain(const std::vector<std::string>& args);
void printHelp();
int runPinOnly(const std::string& installDir, const std::string& pin);
Result<> ensureKelvraPackage(const std::string& installDir, const std::string& python,
                             const std::vector<std::string>& args, const std::string& pin);
