#pragma once
// Installing the pinned Lightpanda release into <config dir>/browser: download with
// progress, size and digest check, a test run, and a version stamp written last. The
// executable is replaced only by a verified download, and the temporary download
// file never outlives installBrowser.
#include <string>

#include "browser/release.h"
#include "common/result.h"

class SignalContext;

// The installed executable, installing it first (without force) when it is missing.
Result<std::string> ensureBrowser(SignalContext* ctx);

// Installs unless the stamp already names this release and the executable is there
// (`force` installs anyway). A cancelled `ctx` (may be null) ends the download with
// "download interrupted: interrupted".
Result<> installBrowser(bool force, SignalContext* ctx);

// GETs the release into the open file `fd` at `path` (the caller owns and closes
// it), drawing the progress line. A cancelled `ctx` (may be null) abandons it.
Result<> downloadBrowser(int fd, const std::string& path, const browserSpec& spec,
                         SignalContext* ctx);

// Size (when known) and SHA-256 of the downloaded file against the release.
Result<> verifyBrowserDownload(const std::string& path, const browserSpec& spec);

// Removes the browser directory; prints its own messages. 0, or 1 on failure. A
// browser that a launcher gone left running is ended first; while one that a
// running launcher started still runs, nothing is removed and the answer is 1.
int uninstallBrowser();
