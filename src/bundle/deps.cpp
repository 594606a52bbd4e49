/*
 * Finds out which Python packages a bundled module still needs and has pip install them.
 * ensureModuleDeps drives it: it looks up the module's table row, builds the environment with
 * bundleEnv, and probes with that same environment before and after taking the install lock. What
 * the second probe reports goes to installDistributions. Failures end in a printed warning, so a
 * caller gets no result to check.
 */
#include "bundle/deps.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "common/standard_streams.h"
#include "common/text.h"
#include "python/packages.h"
#include "runtime/ensure.h"
#include "runtime/layout.h"

namespace {

// The server imports all five at start-up, so a fresh runtime needs every one.
constexpr ModuleDependency remoteDesktopDeps[] = {
    {"qrcode", "qrcode"},   {"pynput", "pynput"},         {"fastapi", "fastapi"},
    {"uvicorn", "uvicorn"}, {"websockets", "websockets"},
};

// Prints the import names (from argv) that cannot be found, one per line. A name
// whose parent package is missing makes find_spec raise; that counts as missing.
constexpr const char* probeProgram =
    "import importlib.util, sys\n"
    "def found(name):\n"
    "    try:\n"
    "        return importlib.util.find_spec(name) is not None\n"
    "    except Exception:\n"
    "        return False\n"
    "print('\\n'.join(n for n in sys.argv[1:] if not found(n)))\n";

// Splits the probe's answer. With nothing missing, Python's print still emits one newline, so the
// result is a single empty string rather than an empty list; it equals no import name and does no
// harm.
std::vector<std::string> outputLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(trim(line));
  return lines;
}

// Expects a non-empty list and the install lock held by the caller.
void installDistributions(const std::string& installDir, const std::string& exe, const std::string& module,
                          const std::vector<std::string>& missing, const EnvList& env) {
  std::string names = join(missing, ", ");
  std::printf("Installing extra dependencies for %s: %s\n", module.c_str(), names.c_str());
  // The notice must be out before pip, a separate process, writes its own output.
  flushStandardOutput();
  if (auto pip = ensurePip(installDir, exe); !pip) {
    printError("warning: " + pip.error().message);
    return;
  }
  // --no-input keeps pip from waiting for an answer at a prompt.
  std::vector<std::string> args = {"-m", "pip", "install", "--no-input"};
  args.insert(args.end(), missing.begin(), missing.end());
  RunOutcome run = runPython(nullptr, exe, args, env);
  if (run.error.empty() && run.status == 0) return;
  std::string line = strprintf("warning: could not install %s (exit %d)", names.c_str(), run.status);
  printError(run.error.empty() ? line : line + ": " + run.error);
}

}  // namespace

EnvList bundleEnv(const std::string& installDir) {
  EnvList env = pipEnv(installDir);
  std::string dir = bundleDir(installDir);
  for (auto& entry : env) {
    if (startsWith(entry, "PYTHONPATH=")) {
      // The prefix is 11 characters long: PYTHONPATH=/a turns into PYTHONPATH=DIR:/a, so the
      // bundle's modules win over ones of the same name further along.
      entry = "PYTHONPATH=" + dir + ":" + entry.substr(11);
      return env;
    }
  }
  env.push_back("PYTHONPATH=" + dir);
  return env;
}

std::span<const ModuleDependency> bundledModuleDeps(const std::string& module) {
  if (module == "remote_desktop") return remoteDesktopDeps;
  return {};
}

std::vector<std::string> missingDistributions(const std::string& exe, std::span<const ModuleDependency> deps,
                                              const EnvList& env) {
  // After -c, sys.argv[0] is "-c" itself, so the names start at argv[1], where the probe reads
  // them.
  std::vector<std::string> args = {"-c", probeProgram};
  for (const auto& dep : deps) args.push_back(dep.importName);
  auto probed = capturePython(exe, args, env);
  std::vector<std::string> notFound = probed ? outputLines(*probed) : std::vector<std::string>{};
  std::vector<std::string> missing;
  for (const auto& dep : deps)
    if (!probed || std::ranges::find(notFound, dep.importName) != notFound.end())
      missing.push_back(dep.distribution);
  return missing;
}

void ensureModuleDeps(const std::string& installDir, const std::string& exe, const std::string& module) {
  auto deps = bundledModuleDeps(module);
  if (deps.empty()) return;
  EnvList env = bundleEnv(installDir);
  // This first probe takes no lock, so a start with everything installed doesn't wait for another
  // launcher.
  if (missingDistributions(exe, deps, env).empty()) return;
  // pip runs of two launchers must not interleave in one site-packages.
  auto lock = lockInstallDir(installDir);
  if (!lock) {
    printError("warning: " + lock.error().message);
    return;
  }
  // Another launcher may have installed them while this one waited.
  auto missing = missingDistributions(exe, deps, env);
  if (!missing.empty()) installDistributions(installDir, exe, module, missing, env);
}
