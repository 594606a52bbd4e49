#pragma once
// Where the launcher keeps everything: the install directory (runtime and state),
// the config directory (companions' data) and the application's cache directory.
// `main` resolves them once into a `Dirs` value, passes it down and fixes it for the
// run with `useDirsForThisRun`, so that the free functions below, for code that has
// no `Dirs`, answer from it instead of looking at the process again.
#include <functional>
#include <string>

struct Dirs {
  std::string executableDir;   // where the running executable lives, "." when unknown
  bool portable = false;       // everything lives beside the executable
  std::string installDir;      // runtime, stamps, pin and lock
  std::string configDir;       // companions' data (turn, browser)
  std::string pythonCacheDir;  // the application's cache directory
};

// An environment variable's value, empty when unset.
using EnvLookup = std::function<std::string(const char* name)>;

// The directories for an environment and an executable directory. Only the file
// system is consulted besides (portable markers, ~/.config/kelvra); nothing is created.
Dirs resolveDirs(const EnvLookup& env, const std::string& executableDir);
// The directories of this process: the ones fixed for the run, else resolved from
// its environment and its executable.
Dirs currentDirs();
// Fixes the directories of this run (once, in `main`).
void useDirsForThisRun(const Dirs& dirs);

std::string executableDir();
bool isPortable();
std::string installDir();
std::string configDir();
std::string pythonCacheDir();

// Records argv[0] for executableDir's fallback.
void setProgramName(const char* argv0);
// The running executable's path as the system reports it; empty when it cannot.
std::string executablePath();
