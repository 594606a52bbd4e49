#include "browser/install.h"

#include "common/fs.h"
#include "common/platform.h"
#include "common/text.h"

namespace {

// File name of the browser executable on this build's platform; empty where no
// release is pinned.
std::string browserBinaryName() {
  auto key = hostPlatformKey();
  if (key == "linux-x64" || key == "linux-arm64" || key == "darwin-x64" || key == "darwin-arm64")
    return "lightpanda";
  return "";
}

}  // namespace

std::string browserDir(const std::string& configDir) { return joinPath(configDir, "browser"); }

Result<std::string> installedBrowserBinary(const std::string& configDir) {
  std::string name = browserBinaryName();
  if (name.empty())
    return fail("headless browser is not available for platform " + quote(std::string(hostPlatformKey())));
  std::string path = joinPath(browserDir(configDir), name);
  if (!isNonDirectory(path)) return fail("browser not installed (run: kelvra-run browser install)");
  return path;
}
