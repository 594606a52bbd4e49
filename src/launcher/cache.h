#pragma once
#include <string>
#include <vector>

// `kelvra-run cache [clear]`: shows or empties the application's cache directory.
int runCacheCommand(const std::string& cacheDir, const std::vector<std::string>& args);
int clearCache(const std::string& cacheDir);
