#pragma once
// The platform this build serves, as release tables key it.
#include <string_view>

// "linux-x64", "linux-arm64", "darwin-x64", ..., "unknown" where none fits.
std::string_view hostPlatformKey();
