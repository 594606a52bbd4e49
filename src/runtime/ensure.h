#pragma once
// Making sure a Python interpreter is ready: the downloaded runtime, provisioned
// on first use, or Termux's own Python.
#include <string>

#include "common/file_lock.h"
#include "common/result.h"

Result<std::string> ensureRuntime();
Result<std::string> finalizeRuntime(const std::string& installDir);
std::string installedOkName(const std::string& installDir);

// The lock that serialises runtime provisioning and package installation between
// launchers sharing an install directory.
Result<FileLock> lockInstallDir(const std::string& installDir);
