#pragma once
// Making sure a Python interpreter is ready: the downloaded runtime, provisioned
// on first use, or Termux's own Python.
#include <string>

#include "common/file_lock.h"
#include "common/result.h"

// The interpreter's path: Termux's python, or the runtime in `installDir`,
// downloaded and unpacked first when it is not there yet.
Result<std::string> ensureRuntime(const std::string& installDir);
// Writes the launcher script and returns the interpreter's path.
Result<std::string> finalizeRuntime(const std::string& installDir);
// The unpacked interpreter's path, or an error when it is missing.
Result<std::string> pythonExecutable(const std::string& installDir);
// Writes <installDir>/python, the shell launcher for the downloaded runtime.
Result<> writeLauncher(const std::string& installDir);

// The lock that serialises runtime provisioning and package installation between
// launchers sharing an install directory.
Result<FileLock> lockInstallDir(const std::string& installDir);
