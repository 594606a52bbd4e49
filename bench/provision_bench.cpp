// Provisioning from a complete cache: hash the archive, then unpack it into an
// empty python home. Compared with what a shell user would run for the same
// job, `sha256sum archive && tar -xzf archive -C dir`.
//
//   provision_bench [archive.tar.gz] [runs]
//
// Without an archive, one is made from an installed CPython tree (the test
// suite, IDLE and tkinter left out) under the top-level directory "python/".
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/download.h"
#include "runtime/extract.h"

namespace {

using Seconds = std::chrono::duration<double>;

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string pythonTree() {
  if (const char* env = std::getenv("KELVRA_BENCH_PYTHON_TREE")) return env;
  const char* candidates[] = {"/root/.pyenv/versions/3.13.0", "/usr/local", "/usr"};
  for (const char* c : candidates) {
    if (std::filesystem::exists(std::string(c) + "/bin/python3")) return c;
  }
  return {};
}

bool buildArchive(const std::string& tree, const std::string& out) {
  // Archiving "." makes the first member "./", renamed "python/" like the
  // other names; the S flag leaves link texts alone.
  std::string cmd = "tar -czf " + shellQuote(out) + " -C " + shellQuote(tree) +
                    " --exclude='./lib/python3*/test' --exclude=idlelib --exclude=tkinter"
                    " --exclude=turtledemo --transform='s,^\\.,python,S' .";
  return std::system(cmd.c_str()) == 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <class F>
double timed(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string work = (std::filesystem::temp_directory_path() / "provision-bench-XXXXXX").string();
  if (!::mkdtemp(work.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string archive = argc > 1 ? argv[1] : work + "/python.tar.gz";
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  if (argc <= 1) {
    std::string tree = pythonTree();
    if (tree.empty() || !buildArchive(tree, archive)) {
      std::fprintf(stderr, "cannot build a sample archive (set KELVRA_BENCH_PYTHON_TREE)\n");
      return 1;
    }
    std::printf("archive: %s from %s\n", archive.c_str(), tree.c_str());
  }
  std::error_code ec;
  auto size = std::filesystem::file_size(archive, ec);
  if (ec) {
    std::fprintf(stderr, "%s: %s\n", archive.c_str(), ec.message().c_str());
    (void)removeAll(work);
    return 1;
  }
  std::printf("archive size: %.1f MiB, runs: %d\n", size / 1048576.0, runs);

  std::vector<double> hashing, unpacking, launcher, shell;
  for (int i = 0; i < runs; ++i) {
    std::string dest = work + "/launcher-home";
    Result<std::string> digest;
    Result<> unpacked;
    hashing.push_back(timed([&] { digest = sha256File(archive); }));
    unpacking.push_back(timed([&] { unpacked = extractArchive(archive, dest); }));
    launcher.push_back(hashing.back() + unpacking.back());
    (void)removeAll(dest);
    if (!digest || !unpacked) {
      std::fprintf(stderr, "launcher road failed: %s\n",
                   (!digest ? digest.error() : unpacked.error()).message.c_str());
      (void)removeAll(work);
      return 1;
    }

    std::string tarDest = work + "/tar-home";
    (void)makeDirs(tarDest);
    std::string cmd = "sha256sum " + shellQuote(archive) + " >/dev/null && tar -xzf " +
                      shellQuote(archive) + " -C " + shellQuote(tarDest);
    bool ok = true;
    shell.push_back(timed([&] { ok = std::system(cmd.c_str()) == 0; }));
    (void)removeAll(tarDest);
    if (!ok) {
      std::fprintf(stderr, "failed: %s\n", cmd.c_str());
      (void)removeAll(work);
      return 1;
    }
  }

  std::printf("launcher sha256:             %.3f s median\n", median(hashing));
  std::printf("launcher extract:            %.3f s median\n", median(unpacking));
  double a = median(launcher), b = median(shell);
  std::printf("launcher (sha256 + extract): %.3f s median\n", a);
  std::printf("sha256sum + tar -xzf:        %.3f s median\n", b);
  std::printf("provision ratio (launcher/sha256sum+tar): %.2f\n", a / b);
  (void)removeAll(work);
  return 0;
}
