#pragma once
// The launcher's entry and its one dispatcher: each command line takes one road.
#include <string>
#include <vector>

#include "common/dirs.h"
#include "common/version.h"

int runMain(const Dirs& dirs, const std::vector<std::string>& args);
void printHelp(const Dirs& dirs);
int runPinOnly(const std::string& installDir, const std::string& pin);
