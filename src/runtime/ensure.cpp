#include "runtime/ensure.h"

#include <chrono>
#include <cstdio>

#include "common/fs.h"
#include "common/memory.h"
#include "common/text.h"
#include "runtime/download.h"
#include "runtime/extract.h"
#include "runtime/layout.h"
#include "runtime/manifest.h"
#include "runtime/termux.h"

namespace {

constexpr std::string_view kLauncherScript =
    "#!/bin/sh\n"
    "# kelvra-run launcher for the downloaded CPython runtime.\n"
    "DIR=$(CDPATH= cd -- \"$(dirname -- \"$0\")\" && pwd)\n"
    "PY=\"$DIR/python-home/bin/python\"\n"
    "export PYTHONHOME=\"$DIR/python-home\"\n"
    "export PYTHONNOUSERSITE=1\n"
    "export PYTHONDONTWRITEBYTECODE=1\n"
    "export PYTHONUTF8=1\n"
    "exec \"$PY\" \"$@\"\n";

bool interpreterReady(const std::string& dir) { return pythonExecutable(dir).has_value(); }

// Unpacks into a sibling directory and moves it into place only when complete,
// so an interrupted extraction never leaves a half tree that a later run trusts.
Result<> extractRuntime(const std::string& dir, const std::string& cachePath) {
  std::string home = pythonHome(dir);
  std::string partial = partialPythonHome(dir);
  std::string old = oldPythonHome(dir);
  if (auto cleared = removeAll(partial); !cleared) return cleared;
  if (auto cleared = removeAll(old); !cleared) return cleared;
  if (auto extracted = extractArchive(cachePath, partial); !extracted) {
    (void)removeAll(partial);
    return extracted;
  }
  if (pathExists(home) && std::rename(home.c_str(), old.c_str()) != 0)
    return pathError("rename", home, lastError());
  if (std::rename(partial.c_str(), home.c_str()) != 0)
    return pathError("rename", partial, lastError());
  return removeAll(old);
}

Result<> provision(const std::string& dir) {
  auto manifest = readRuntimeManifest();
  if (!manifest) return tl::unexpected(manifest.error());
  auto spec = runtimeSpecForHost(*manifest);
  if (!spec) return tl::unexpected(spec.error());

  if (auto made = makeDirs(runtimeStateDir(dir)); !made) return made;
  auto lock = lockInstallDir(dir);
  if (!lock) return tl::unexpected(lock.error());
  // Another launcher may have finished the work while we waited.
  if (interpreterReady(dir)) return {};

  std::string cachePath = cachePathFor(dir, spec->URL);
  if (auto downloaded = downloadRuntime(dir, cachePath, *spec); !downloaded) return downloaded;

  // The interpreter is missing, so the tree is unpacked again even when the ready
  // stamp survives from an earlier run: the cached archive repairs it.
  std::printf("runtime: extracting (this can take a minute)...\n");
  std::fflush(stdout);
  auto start = std::chrono::steady_clock::now();
  if (auto extracted = extractRuntime(dir, cachePath); !extracted)
    return wrap("extract runtime: ", extracted.error());
  if (auto stamped = writeFile(installedOkName(dir), "ok", 0644); !stamped) return stamped;
  // A fresh tree holds no application package, whatever an earlier marker says.
  if (auto unmarked = removeFile(installedMarkerPath(dir)); !unmarked) return unmarked;
  std::printf("runtime: extracted in %s\n",
              formatDuration(std::chrono::steady_clock::now() - start).c_str());
  std::fflush(stdout);
  return {};
}

}  // namespace

Result<FileLock> lockInstallDir(const std::string& installDir) {
  return FileLock::acquire(installLockPath(installDir), [] {
    std::printf("runtime: waiting for another kelvra-run to finish installing...\n");
    std::fflush(stdout);
  });
}

Result<std::string> ensureRuntime(const std::string& dir) {
  if (IsTermuxSystem()) return ensureTermuxRuntime();
  // The warm path: one stat of the interpreter, and nothing else.
  if (auto python = pythonExecutable(dir)) return python;
  if (auto provisioned = provision(dir); !provisioned) return tl::unexpected(provisioned.error());
  // Downloading, hashing and unpacking left megabytes of freed heap behind; they go
  // back to the system before the launcher sits beside the child for its whole run.
  releaseFreeMemory();
  return finalizeRuntime(dir);
}

Result<std::string> finalizeRuntime(const std::string& installDir) {
  if (auto written = writeLauncher(installDir); !written) return tl::unexpected(written.error());
  auto python = pythonExecutable(installDir);
  if (!python) return python;
  if (!isNonDirectory(*python))
    return fail(strprintf("python runtime extracted but %s is missing", python->c_str()));
  return python;
}

Result<std::string> pythonExecutable(const std::string& installDir) {
  std::string candidate = interpreterPath(installDir);
  if (isNonDirectory(candidate)) return candidate;
  return fail("no python executable found (runtime not downloaded?)");
}

// No chmod: a launcher someone restricted on purpose keeps the mode it was given.
Result<> writeLauncher(const std::string& installDir) {
  return writeFile(launcherScriptPath(installDir), kLauncherScript, 0755);
}
