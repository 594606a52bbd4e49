/*
 * Installs and upgrades the kelvra package by running pip in child interpreters.
 * ensureKelvraPackage chooses between doing nothing, an install and an upgrade, and takes the
 * install directory's lock before either. An install first makes sure that pip is there, then runs
 * it, and writes the marker file and the pin only once pip has succeeded. kelvraIsInstalled goes
 * by that marker alone, which forgetUninstalledKelvra removes after an uninstall.
 */
#include "python/packages.h"

#include <cstdio>

#include "common/fs.h"
#include "common/standard_streams.h"
#include "common/text.h"
#include "python/bytecode.h"
#include "python/pin.h"
#include "runtime/ensure.h"
#include "runtime/layout.h"
#include "runtime/termux.h"

namespace {

// "<what> failed (exit N)" with the start error appended when there was one.
Result<> childFailure(const std::string& what, const RunOutcome& run) {
  std::string msg = strprintf("%s failed (exit %d)", what.c_str(), run.status);
  if (!run.error.empty()) msg += ": " + run.error;
  return fail(msg);
}

// Both are checked because a child that could not be started is reported through error.
bool succeeded(const RunOutcome& run) { return run.error.empty() && run.status == 0; }

double secondsSince(TimePoint start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void forgetUninstalledKelvra(const std::string& installDir, const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "uninstall") return;
  // args[0] is the pip subcommand, so the search starts after it; one match is enough, as there is
  // a single marker.
  for (size_t i = 1; i < args.size(); ++i) {
    if (requirementName(args[i]) != "kelvra") continue;
    if (auto removed = removeFile(installedMarkerPath(installDir)); !removed)
      printError("removing the installed marker: " + removed.error().message);
    return;
  }
}

bool kelvraIsInstalled(const std::string& installDir) {
  return pathExists(installedMarkerPath(installDir));
}

EnvList pipEnv(const std::string& installDir, bool writeBytecode) {
  EnvList fixed = {"PYTHONNOUSERSITE=1", "PYTHONDONTWRITEBYTECODE=1", "PYTHONUTF8=1"};
  // Erases by position, so this has to come before PYTHONHOME is inserted at the front and shifts
  // the entries.
  if (writeBytecode) fixed.erase(fixed.begin() + 1);
  if (IsTermuxSystem()) return fixed;
  fixed.insert(fixed.begin(), "PYTHONHOME=" + pythonHome(installDir));
  fixed.push_back("PYTHONPATH=" + sitePackagesDir(installDir));
  return fixed;
}

// pip is looked for where the runtime keeps it rather than imported (which costs a
// whole interpreter start): a pip that is there but broken fails the install, which
// says so.
Result<> ensurePip(const std::string& installDir, const std::string& python) {
  if (IsTermuxSystem()) {
    // On Termux the import itself is the test, at the price of an interpreter start.
    if (succeeded(runPython(nullptr, python, {"-c", "import pip"}, pipEnv(installDir)))) return {};
  } else if (pathExists(joinPath(sitePackagesDir(installDir), "pip", "__init__.py"))) {
    return {};
  }
  std::printf("  bootstrapping pip (ensurepip)...\n");
  // Flushed before the child runs, so that this line isn't held in the buffer while pip's own
  // output appears.
  flushStandardOutput();
  RunOutcome run = runPython(nullptr, python, {"-m", "ensurepip", "--upgrade"}, pipEnv(installDir));
  if (!succeeded(run)) return childFailure("ensurepip", run);
  return {};
}

Result<> installKelvra(const std::string& installDir, const std::string& python,
                       const std::string& pin, TimePoint start) {
  // A pin of 1.5.0 gives kelvra[slim]==1.5.0; an empty pin leaves the version to pip.
  std::string spec = pin.empty() ? "kelvra[slim]" : "kelvra[slim]==" + pin;
  if (pin.empty())
    std::printf("Installing kelvra into the Python runtime...\n");
  else
    std::printf("Installing kelvra %s (pinned) into the Python runtime...\n", pin.c_str());
  flushStandardOutput();
  // Started before anything else, so that they are ahead of pip by the time it imports.
  auto workers = BytecodeWorkers::start(python, dirName(sitePackagesDir(installDir)), bytecodeWorkerCount(),
                                        pipImports());
  // Returning here, or on a pip failure below, destroys workers, whose destructor kills and reaps
  // what is still running.
  if (auto pip = ensurePip(installDir, python); !pip) return pip;
  RunOutcome run = runPython(nullptr, python, {"-m", "pip", "install", "--no-input", spec},
                             pipEnv(installDir, /*writeBytecode=*/true));
  if (!succeeded(run)) return childFailure("pip install " + spec, run);
  // Without this the destructor would kill workers that are still compiling, perhaps halfway
  // through writing a .pyc.
  workers.finish();
  // From here on the package is in place, so an error below reports a failed record, not a failed
  // pip run.
  std::string marker = installedMarkerPath(installDir);
  if (auto made = makeDirs(dirName(marker)); !made) return made;
  if (auto written = writeFile(marker, "kelvra installed", 0644); !written) return written;
  if (auto pinned = writePinnedKelvraVersion(installDir, pin); !pinned) return pinned;
  std::printf("kelvra installed in %.1fs\n", secondsSince(start));
  flushStandardOutput();
  return {};
}

// Writes neither marker nor pin: ensureKelvraPackage comes here only when no install is needed and
// the pin is empty. It starts no bytecode workers either.
Result<> upgradeKelvra(const std::string& installDir, const std::string& python, TimePoint start) {
  std::printf("Upgrading kelvra...\n");
  flushStandardOutput();
  if (auto pip = ensurePip(installDir, python); !pip) return pip;
  RunOutcome run = runPython(nullptr, python,
                             {"-m", "pip", "install", "--no-input", "--upgrade", "kelvra"},
                             pipEnv(installDir, /*writeBytecode=*/true));
  if (!succeeded(run)) return childFailure("pip upgrade kelvra", run);
  std::printf("kelvra upgraded in %.1fs\n", secondsSince(start));
  flushStandardOutput();
  return {};
}

Result<> ensureKelvraPackage(const std::string& dir, const std::string& python,
                             const std::vector<std::string>& args, const std::string& pin) {
  if (IsTermuxSystem()) return {};
  // Taken before the lock, so the seconds reported at the end include the time spent waiting for
  // another launcher.
  auto now = std::chrono::steady_clock::now();
  if (!needsInstall(dir, pin)) {
    // Only an unpinned api or gui launch upgrades; other commands return without running pip or
    // taking the lock.
    if (pin.empty() && !args.empty() && (args[0] == "api" || args[0] == "gui")) {
      auto lock = lockInstallDir(dir);
      if (!lock) return tl::unexpected(lock.error());
      return upgradeKelvra(dir, python, now);
    }
    return {};
  }
  auto lock = lockInstallDir(dir);
  if (!lock) return tl::unexpected(lock.error());
  // A launcher that held the lock before us may have installed it already.
  if (!needsInstall(dir, pin)) return {};
  return installKelvra(dir, python, pin, now);
}
