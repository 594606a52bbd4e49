#pragma once
// Unpacking a browser release that comes as a zip archive.
#include <string>

#include "common/result.h"

struct archive;

// Extracts `zipPath` into `dir`, dropping the archive's top-level directory (the
// text before the first "/" of the first entry that has one after its first
// character). Every name must stay below `dir`, else "unsafe path in archive: %s"
// with the raw name. The file named `binary` gets mode 0755, other files 0644,
// directories 0755. Links in the archive are written as plain files.
Result<> extractBrowserZip(const std::string& zipPath, const std::string& dir,
                           const std::string& binary);

// Writes the archive's current entry to `target` with exactly `mode` (the umask does
// not apply). The file is written under a temporary name and renamed over `target`,
// so a link there is replaced, not followed.
Result<> writeZipEntry(archive* zip, const std::string& target, unsigned mode);
