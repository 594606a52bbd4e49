/*
 * Works out the launcher's directories from environment variables, marker files beside the
 * executable and the home directory. In portable mode the install and config directories lie in
 * .kelvra beside the executable, whatever KELVRA_CONFIG_DIR says. KELVRA_CACHE_DIR moves the cache
 * in either mode. setProgramName has to run first for the argv[0] fallback to count.
 */
#include "launcher/portable.h"

#include <array>
#include <filesystem>
#include <pwd.h>
#include <unistd.h>

#include "common/fs.h"
#include "common/text.h"

namespace {

std::string programName;

std::string homeDir() {
  std::string home = getEnv("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return pw->pw_dir;
  return ".";
}

}  // namespace

void setProgramName(const char* argv0) { programName = argv0 ? argv0 : ""; }

std::string executableDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) {
    std::string dir = dirName(exe.string());
    if (dir != ".") return dir;
  }
  // Reached where /proc/self/exe can't be read. A directory of "." counts as no answer here as
  // well as above.
  if (!programName.empty()) {
    std::string dir = dirName(programName);
    if (dir != ".") return dir;
  }
  return ".";
}

bool isPortable() {
  for (const char* var : {"KELVRA_PORTABLE", "KELVRARUN_PORTABLE", "PORTABLE", "KELVRA_RUN_PORTABLE"})
    if (isTruthy(getEnv(var))) return true;
  std::string dir = executableDir();
  // With the executable's place unknown, looking for markers in "." would let the current
  // directory decide the mode.
  if (dir == ".") return false;
  static constexpr std::array markers = {".portable", "portable", "portable.txt",
                                         ".kelvra-portable", "kelvra-portable", "kelvra.portable"};
  for (const char* marker : markers)
    if (pathExists(joinPath(dir, marker))) return true;
  return false;
}

std::string portableBaseDir() { return joinPath(executableDir(), ".kelvra"); }

std::string portablePythonEmbedDir() { return joinPath(portableBaseDir(), "python-embed"); }

std::string installDir() {
  if (isPortable()) return portablePythonEmbedDir();
  if (std::string dir = getEnv("KELVRA_CONFIG_DIR"); !dir.empty()) return joinPath(dir, "python-embed");
  return joinPath(homeDir(), ".kelvra", "python-embed");
}

std::string configDir() {
  if (isPortable()) return portableBaseDir();
  if (std::string dir = getEnv("KELVRA_CONFIG_DIR"); !dir.empty()) return dir;
  std::string home = homeDir();
  std::string candidate = joinPath(home, ".kelvra");
  std::string alternative = joinPath(home, ".config", "kelvra");
  // ~/.config/kelvra is taken only when it exists and ~/.kelvra doesn't; with neither, the answer
  // is ~/.kelvra. installDir doesn't follow this choice.
  if (!pathExists(candidate) && pathExists(alternative)) return alternative;
  return candidate;
}

std::string pythonCacheDir() {
  if (std::string dir = getEnv("KELVRA_CACHE_DIR"); !dir.empty()) return dir;
  return joinPath(configDir(), "cache");
}
