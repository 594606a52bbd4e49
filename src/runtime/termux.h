#pragma once
// Under Android's Termux the launcher uses Termux's own Python, installing the
// system packages the application needs with Termux's package tools.
#include <string>

#include "common/result.h"

bool IsTermuxSystem();
Result<std::string> ensureTermuxRuntime();
bool termuxPackageInstalled(const std::string& name);
