#pragma once
// Unpacking the compiled-in bundle into the install directory. The revision
// stamp alone decides whether an unpacked copy is current: the files on disk are
// never compared. The revision is derived from the tree's content, so a launcher
// carrying any other bundle unpacks its own.
#include <string>
#include <vector>

#include "bundle/tree.h"
#include "common/result.h"

// The revision of `tree`, the text the stamp holds: 64 hexadecimal digits, the
// SHA-256 of the listing that `sha256sum` prints for the files in table order
// ("<file's SHA-256>  <path>\n" each). Any changed byte, renamed, added or removed
// file gives another revision. About 0.1 ms for the compiled-in tree, once OpenSSL
// is set up (which the relay beside the remote desktop needs anyway).
std::string bundleRevision(BundleTree tree = embeddedBundle());

// Sorted names of the tree's top-level directories: every one counts as a module,
// the web client's included.
std::vector<std::string> bundledModules(BundleTree tree = embeddedBundle());

// Writes every file of `tree` under `dir`, creating directories (0755) as needed.
// Each file (0644) is written to a temporary sibling and renamed into place, so a
// concurrent reader sees the old file or the new one, never half of one. Files on
// disk that the tree lacks are left alone. Stops at the first error.
Result<> extractBundle(BundleTree tree, const std::string& dir);

// Returns the bundle directory, extracting `tree` first unless the stamp reads the
// current revision (white space around it ignored) and the remote desktop's
// __main__.py exists. The stamp is written last, so a failed extraction is
// retried by the next run.
Result<std::string> ensureBundle(const std::string& installDir, BundleTree tree = embeddedBundle());
