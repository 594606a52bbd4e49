// The price of deriving the bundle's revision from its content: what a warm
// `-m <bundled module>` run pays before it starts the interpreter.
//
//   build/bench/bundle_revision [runs]
//
// Prints the bundle's size, the first hash in this process (its pages of the
// executable not yet touched), the median of later hashes, and the median of a
// whole warm ensureBundle (stamp read and compared, nothing written).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "bundle/extract.h"

namespace {

template <class F>
double timeMs(F&& f) {
  double start = bench::nowMillis();
  f();
  return bench::nowMillis() - start;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  size_t bytes = 0;
  for (const BundleFile& file : embeddedBundle()) bytes += file.data.size();

  std::string revision;
  double init = timeMs([&] { revision = bundleRevision(BundleTree{}); });
  double first = timeMs([&] { revision = bundleRevision(); });
  std::vector<double> later, warm;
  for (int i = 0; i < runs; ++i) later.push_back(timeMs([&] { revision = bundleRevision(); }));

  auto dir = std::filesystem::temp_directory_path() / ("kelvra-bundle-bench-" + std::to_string(getpid()));
  if (!ensureBundle(dir.string())) return 1;
  for (int i = 0; i < runs; ++i) warm.push_back(timeMs([&] { (void)ensureBundle(dir.string()); }));
  std::filesystem::remove_all(dir);

  std::printf("bundle: %zu files, %zu bytes, revision %s\n", embeddedBundle().size(), bytes, revision.c_str());
  std::printf("hashing nothing, first in the process (OpenSSL's set-up): %.3f ms\n", init);
  std::printf("revision, first in the process: %.3f ms\n", first);
  std::printf("revision, median of %d:         %.3f ms\n", runs, bench::median(later));
  std::printf("warm ensureBundle, median of %d: %.3f ms\n", runs, bench::median(warm));
  return 0;
}
