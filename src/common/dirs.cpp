/*
 * Works out where the launcher keeps its files from the environment, the executable's place and
 * the file system. resolveDirs does the deciding and keeps no state. currentDirs returns the value
 * fixed by useDirsForThisRun if there is one and otherwise resolves afresh on each call, so the
 * accessors at the end can change their answer until then.
 */
#include "common/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <optional>

#include "common/fs.h"
#include "common/text.h"

namespace {

// Stays empty until setProgramName runs; executableDir skips it then.
std::string programName;
std::optional<Dirs> runDirs;

std::string homeDir(const EnvLookup& env) {
  std::string home = env("HOME");
  if (!home.empty()) return home;
  // Without HOME the password database is asked; "." is the last resort, so the result is never
  // empty.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return pw->pw_dir;
  return ".";
}

bool portableFor(const EnvLookup& env, const std::string& exeDir) {
  for (const char* var : {"KELVRA_PORTABLE", "KELVRARUN_PORTABLE", "PORTABLE", "KELVRA_RUN_PORTABLE"})
    if (isTruthy(env(var))) return true;
  // "." stands for an unknown place, and markers in whatever directory the user happens to be in
  // must not switch portable mode on.
  if (exeDir == ".") return false;
  static constexpr std::array markers = {".portable", "portable", "portable.txt",
                                         ".kelvra-portable", "kelvra-portable", "kelvra.portable"};
  for (const char* marker : markers)
    if (pathExists(joinPath(exeDir, marker))) return true;
  return false;
}

// ~/.kelvra, unless only ~/.config/kelvra exists.
std::string perUserConfigDir(const std::string& home) {
  std::string candidate = joinPath(home, ".kelvra");
  std::string alternative = joinPath(home, ".config", "kelvra");
  if (!pathExists(candidate) && pathExists(alternative)) return alternative;
  return candidate;
}

}  // namespace

// Portable mode beats KELVRA_CONFIG_DIR, which beats the home directory; KELVRA_CACHE_DIR applies
// in all three cases. With HOME=/home/u and only ~/.config/kelvra present, the config directory is
// /home/u/.config/kelvra, the cache lies below it, and the install directory is
// /home/u/.kelvra/python-embed.
Dirs resolveDirs(const EnvLookup& env, const std::string& exeDir) {
  Dirs dirs;
  dirs.executableDir = exeDir;
  dirs.portable = portableFor(env, exeDir);
  std::string configOverride = env("KELVRA_CONFIG_DIR");
  if (dirs.portable) {
    dirs.configDir = joinPath(exeDir, ".kelvra");
    dirs.installDir = joinPath(dirs.configDir, "python-embed");
  } else if (!configOverride.empty()) {
    dirs.configDir = configOverride;
    dirs.installDir = joinPath(configOverride, "python-embed");
  } else {
    std::string home = homeDir(env);
    dirs.configDir = perUserConfigDir(home);
    // The install dir never follows ~/.config.
    dirs.installDir = joinPath(home, ".kelvra", "python-embed");
  }
  std::string cacheOverride = env("KELVRA_CACHE_DIR");
  dirs.pythonCacheDir = cacheOverride.empty() ? joinPath(dirs.configDir, "cache") : cacheOverride;
  return dirs;
}

Dirs currentDirs() {
  if (runDirs) return *runDirs;
  return resolveDirs([](const char* name) { return getEnv(name); }, executableDir());
}

void useDirsForThisRun(const Dirs& dirs) { runDirs = dirs; }

void setProgramName(const char* argv0) { programName = argv0 ? argv0 : ""; }

std::string executableDir() {
  for (const std::string& path : {executablePath(), programName}) {
    if (path.empty()) continue;
    // A "." says nothing useful, so the next source gets its turn.
    if (std::string dir = dirName(path); dir != ".") return dir;
  }
  return ".";
}

bool isPortable() { return currentDirs().portable; }
std::string installDir() { return currentDirs().installDir; }
std::string configDir() { return currentDirs().configDir; }
std::string pythonCacheDir() { return currentDirs().pythonCacheDir; }
