/*
 * Builds the browser's paths from configDir() on each call and keeps no state; the HTTP cache lies
 * outside browserDir(), so removing that directory leaves it alone.
 */
#include "browser/paths.h"

#include "browser/release.h"
#include "common/dirs.h"
#include "common/fs.h"
#include "common/text.h"

std::string browserDir() { return joinPath(configDir(), "browser"); }
std::string browserStampPath() { return joinPath(browserDir(), ".version"); }
std::string browserHTTPCacheDir() { return joinPath(configDir(), "cache", "http_cache"); }

std::string browserInstalledVersion() {
  auto stamp = readFile(browserStampPath());
  // "" never equals the installer's "key version" text, so an unreadable stamp leads to a
  // reinstall.
  return stamp ? trim(*stamp) : "";
}

Result<std::string> installedBrowserBinary() {
  auto spec = browserSpecForHost();
  if (!spec) return tl::unexpected(spec.error());
  std::string path = joinPath(browserDir(), spec->Binary);
  if (!isNonDirectory(path)) return fail("browser not installed (run: kelvra-run browser install)");
  return path;
}
