#pragma once

// This launcher's release.
constexpr const char* launcherVersion = "0.1.0";
// The CPython release that the pinned runtime manifest serves, as users are told it.
constexpr const char* cpythonVersion = "3.14.7";
