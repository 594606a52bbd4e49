/*
 * Reads all the entry names of the cache directory first and removes them afterwards in sorted
 * order, leaving the directory itself in place.
 */
#include "launcher/cache.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "common/fs.h"
#include "common/text.h"

namespace stdfs = std::filesystem;

int runCacheCommand(const std::string& cacheDir, const std::vector<std::string>& args) {
  // Other arguments, or none, only print the directory and the usage, with status 0.
  if (!args.empty() && args[0] == "clear") return clearCache(cacheDir);
  std::printf("cache dir: %s\n", cacheDir.c_str());
  std::printf("usage: kelvra-run cache clear   remove all cached kelvra data\n");
  return 0;
}

int clearCache(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // A missing directory is a success; another listing error stops before anything is removed.
  if (ec == std::errc::no_such_file_or_directory) {
    std::printf("cache dir: %s (already empty)\n", dir.c_str());
    return 0;
  }
  if (ec) {
    printError("open " + dir + ": " + ec.message());
    return 1;
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    // The first failure ends the run with 1; entries sorted before it are already gone.
    if (auto removed = removeAll(joinPath(dir, name)); !removed) {
      printError("removing " + name + " : " + removed.error().message);
      return 1;
    }
  }
  std::printf("cleared %zu item(s) from %s\n", names.size(), dir.c_str());
  return 0;
}
