#pragma once
// Where the headless browser lives once installed.
#include <string>

#include "common/result.h"

// <config dir>/browser
std::string browserDir(const std::string& configDir);
// The installed executable's path, or an error when it is not there.
Result<std::string> installedBrowserBinary(const std::string& configDir);
