#pragma once
// The platform this build serves, as release tables key it.
#include <string_view>

// "linux-x64", "linux-arm64", "darwin-x64", ..., "unknown" where none fits.
std::string_view hostPlatformKey();

// The build's operating system and processor as Go names them: "linux/amd64",
// "darwin/arm64", "windows/amd64", ...
std::string_view hostOsArch();

// The processors this process may run on: its affinity mask where the system has one
// (as `taskset` or a container's cpuset leaves it), else every processor; at least 1.
unsigned usableProcessors();
