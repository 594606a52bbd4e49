/*
 * Unpacks the compiled-in file tree and reports its revision and module names. ensureBundle ties
 * the steps together: it hashes the tree, compares the result with the stamp on disk, and on a
 * difference writes the files and then the stamp. That order matters, since a stamp written first
 * would vouch for a half-written copy.
 */
#include "bundle/extract.h"

#include <algorithm>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/text.h"
#include "runtime/layout.h"

namespace {

// An unreadable stamp counts as out of date. Looking for __main__.py catches a stamp that outlived
// the files it vouches for.
bool extractedCopyIsCurrent(const std::string& installDir, std::string_view revision) {
  auto stamp = readFile(bundleRevisionPath(installDir));
  return stamp && trimView(*stamp) == revision &&
         pathExists(joinPath(bundleDir(installDir), "remote_desktop", "__main__.py"));
}

Result<> writeStamp(const std::string& installDir, std::string_view revision) {
  std::string stamp = bundleRevisionPath(installDir);
  if (auto made = makeDirs(dirName(stamp)); !made) return made;
  return replaceFile(stamp, revision);
}

}  // namespace

std::string bundleRevision(BundleTree tree) {
  std::string listing;
  for (const BundleFile& file : tree) {
    listing += hex(sha256(file.data));
    listing += "  ";
    listing += file.path;
    listing += '\n';
  }
  return hex(sha256(listing));
}

std::vector<std::string> bundledModules(BundleTree tree) {
  std::vector<std::string> modules;
  for (const BundleFile& file : tree) {
    size_t slash = file.path.find('/');
    if (slash == std::string_view::npos) continue;  // a file at the root is no module
    modules.emplace_back(file.path.substr(0, slash));
  }
  // Paths in order don't give names in order: "a-b/x" comes before "a/x" because "-" is less than
  // "/", yet "a" belongs before "a-b".
  std::sort(modules.begin(), modules.end());
  modules.erase(std::unique(modules.begin(), modules.end()), modules.end());
  return modules;
}

Result<> extractBundle(BundleTree tree, const std::string& dir) {
  // Done apart from the loop so that an empty tree still leaves a directory.
  if (auto made = makeDirs(dir); !made) return made;
  for (const BundleFile& file : tree) {
    std::string path = joinPath(dir, file.path);
    if (auto made = makeDirs(dirName(path)); !made) return made;
    if (auto written = replaceFile(path, file.data, 0644); !written) return written;
  }
  return {};
}

Result<std::string> ensureBundle(const std::string& installDir, BundleTree tree) {
  std::string dir = bundleDir(installDir);
  std::string revision = bundleRevision(tree);
  if (extractedCopyIsCurrent(installDir, revision)) return dir;
  if (auto extracted = extractBundle(tree, dir); !extracted) return tl::unexpected(extracted.error());
  if (auto stamped = writeStamp(installDir, revision); !stamped) return tl::unexpected(stamped.error());
  return dir;
}
