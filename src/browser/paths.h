#pragma once
// Where the installed browser lives: its directory, version stamp, HTTP cache and
// executable.
#include <string>

#include "common/result.h"

// <config dir>/browser, <browser dir>/.version and <config dir>/cache/http_cache.
// Nothing is created.
std::string browserDir();
std::string browserStampPath();
std::string browserHTTPCacheDir();

// The stamp's text trimmed, or "" when it cannot be read.
std::string browserInstalledVersion();

// <browser dir>/<Binary> when it exists and is not a directory; otherwise
// "browser not installed (run: kelvra-run browser install)". The stamp is not
// consulted. Without a release for this platform, that error instead.
Result<std::string> installedBrowserBinary();
