#pragma once
// Where the launcher keeps everything: the install directory (runtime and state),
// the config directory (companions' data) and the application's cache directory.
// All are derived from the environment and the file system on every call.
#include <string>

std::string executableDir();
bool isPortable();
std::string portableBaseDir();
std::string portablePythonEmbedDir();
std::string installDir();
std::string configDir();
std::string pythonCacheDir();

// Records argv[0] for executableDir's fallback.
void setProgramName(const char* argv0);
