#include "python/bytecode.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>

#include "common/platform.h"
#include "common/process.h"
#include "common/text.h"

namespace {

// The worker: the frozen import machinery only (no site, no environment), so it
// starts in a few milliseconds. A module whose .pyc is there already (an archive
// that ships bytecode, or pip got to it first) is skipped; get_code compiles and
// writes the .pyc exactly as an import does, atomically, so pip reading it meanwhile
// sees the old state or the new one. Whatever fails (a source pip's version lacks, a
// read-only tree) is left to pip, which would meet it anyway.
constexpr std::string_view kWorkerScript =
    "import sys\n"
    "from _frozen_importlib_external import SourceFileLoader, cache_from_source, _path_stat\n"
    "lib = sys.argv[1]\n"
    "for rel in sys.argv[2:]:\n"
    "    path = lib + '/' + rel\n"
    "    try:\n"
    "        _path_stat(cache_from_source(path))\n"
    "        continue\n"
    "    except OSError:\n"
    "        pass\n"
    "    try:\n"
    "        SourceFileLoader(rel, path).get_code(rel)\n"
    "    except Exception:\n"
    "        pass\n";

constexpr std::string_view kPipImports =
#include "python/pip_imports.inc"
    ;

}  // namespace

std::string_view pipImports() { return kPipImports; }

unsigned bytecodeWorkerCount() { return std::min(usableProcessors() - 1, 4u); }

std::vector<std::string> workerShare(std::string_view modules, unsigned worker, unsigned workers) {
  std::vector<std::string> all;
  while (!modules.empty()) {
    size_t end = std::min(modules.find('\n'), modules.size());
    if (auto path = trim(modules.substr(0, end)); !path.empty()) all.push_back(path);
    modules.remove_prefix(std::min(end + 1, modules.size()));
  }
  std::vector<std::string> share;
  for (size_t i = 0; workers > 0 && i < all.size(); ++i)
    if (i % workers == worker) share.push_back(all[all.size() - 1 - i]);
  return share;
}

BytecodeWorkers BytecodeWorkers::start(const std::string& python, const std::string& stdlibDir, unsigned workers,
                                       std::string_view modules) {
  BytecodeWorkers started;
  // The workers run isolated from the environment; where it changes whether or where
  // pip writes bytecode, they would only write what pip does not read.
  for (const char* name : {"PYTHONDONTWRITEBYTECODE", "PYTHONPYCACHEPREFIX"})
    if (const char* value = std::getenv(name); value && *value) return started;
  for (unsigned k = 0; k < workers; ++k) {
    std::vector<std::string> args = {"-I", "-S", "-c", std::string(kWorkerScript), stdlibDir};
    auto share = workerShare(modules, k, workers);
    if (share.empty()) break;
    args.insert(args.end(), share.begin(), share.end());
    // A group of their own: the install's Ctrl-C is pip's to handle, and the launcher
    // stops the workers when pip has failed.
    if (auto pid = startProcess(python, args, ChildStreams::Detached)) started.pids_.push_back(*pid);
  }
  return started;
}

// No time limit: a worker's share is a fixed list of files, and a worker killed
// between writing a .pyc and renaming it into place leaves its temporary file behind.
void BytecodeWorkers::finish() {
  for (pid_t pid : pids_) (void)waitProcess(nullptr, pid);
  pids_.clear();
}

void BytecodeWorkers::stop() {
  for (pid_t pid : pids_) ::kill(pid, SIGKILL);
  for (pid_t pid : pids_) (void)waitProcess(nullptr, pid);
  pids_.clear();
}
