#pragma once
// Unpacking the runtime archive into the python home, dropping its top-level
// directory, refusing names that escape it and links that point out of it.
#include <cstdint>
#include <string>

#include "common/result.h"

// The most an archive of `archiveSize` bytes may expand to: 16 times its size
// plus 1 GiB, several times what any CPython runtime needs. It also caps the number
// of entries, at one per 8 KiB of the limit (131072 for 1 GiB).
int64_t expansionLimit(int64_t archiveSize);

// Extracts the archive at `archivePath` (gzip'd tar, or zip when the name ends
// in ".zip" in any case) into `destination`. An archive whose files would take
// more than `limit` bytes (expansionLimit of its size when 0) stops with an
// error; the caller removes what was made.
Result<> extractArchive(const std::string& archivePath, const std::string& destination,
                        int64_t limit = 0);
// The same for an open archive (read from offset 0); `zip` picks the format.
Result<> extractArchive(int fd, bool zip, const std::string& destination, int64_t limit = 0);
// The zip format, given an open file descriptor and its size.
Result<> extractZip(int fd, int64_t size, const std::string& destination, int64_t limit = 0);

// True when a link at `target` with text `linkText` would lead to the
// destination or below it, following the text on disk element by element.
bool isSafeSymlink(const std::string& destination, const std::string& target,
                   const std::string& linkText);
// Fallback where links cannot be made: copy what the link points at.
Result<> copySymlinkTarget(const std::string& target, const std::string& linkText);
