#include "runtime/termux.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <vector>

#include "common/standard_streams.h"
#include "common/text.h"
#include "common/process.h"

namespace {

constexpr const char* termuxPrefix = "/data/data/com.termux/files/usr";
// A plain array: nothing to construct at start-up, as a vector of strings would be.
constexpr const char* requiredPackages[] = {"python", "clang", "make", "libxml2",
                                            "libxslt", "libjpeg-turbo", "libpng"};

}  // namespace

bool IsTermuxSystem() {
  if (!getEnv("TERMUX_VERSION").empty()) return true;
  struct stat st;
  // Only a definite "does not exist" rules Termux out; a permission error does not.
  return ::stat(termuxPrefix, &st) == 0 || errno != ENOENT;
}

bool termuxPackageInstalled(const std::string& name) {
  std::string dpkg = lookPath("dpkg");
  if (dpkg.empty()) return false;
  // Its report is not wanted, only whether it exits 0.
  return capturePython(dpkg, {"-s", name}, {}).has_value();
}

Result<std::string> ensureTermuxRuntime() {
  std::vector<std::string> missing;
  for (const auto& name : requiredPackages)
    if (!termuxPackageInstalled(name)) missing.push_back(name);
  if (!missing.empty()) {
    std::printf("Installing Termux packages: %s\n", join(missing, ", ").c_str());
    flushStandardOutput();
    std::string pkg = lookPath("pkg");
    if (pkg.empty()) return fail("pkg install failed: exec: \"pkg\": executable file not found in $PATH");
    std::vector<std::string> args = {"install", "-y"};
    args.insert(args.end(), missing.begin(), missing.end());
    RunOutcome run = runPython(nullptr, pkg, args, {});
    if (!run.error.empty()) return fail("pkg install failed: " + run.error);
    if (run.status != 0) return fail(strprintf("pkg install failed: exit status %d", run.status));
  }
  for (const char* name : {"python3", "python"})
    if (std::string path = lookPath(name); !path.empty()) return path;
  return fail("python not found in Termux PATH (run 'pkg install python')");
}
