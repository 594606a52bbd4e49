#include "runtime/ensure.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>

#include "common/fs.h"
#include "common/memory.h"
#include "common/standard_streams.h"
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

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// One entry of the old tree that the new one lacks, made in the new tree: a hard
// link to the same file (a copy where links cannot be made), the same link text.
Result<> carryEntry(const std::string& from, const std::string& to, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) {
    char text[PATH_MAX];
    ssize_t n = ::readlink(from.c_str(), text, sizeof text);
    if (n < 0 || static_cast<size_t>(n) == sizeof text) return pathError("readlink", from, lastError());
    if (::symlink(std::string(text, static_cast<size_t>(n)).c_str(), to.c_str()) != 0)
      return pathError("symlink", to, lastError());
    return {};
  }
  if (!S_ISREG(st.st_mode) || ::link(from.c_str(), to.c_str()) == 0) return {};
  auto data = readFile(from);
  if (!data) return tl::unexpected(data.error());
  return writeFile(to, *data, st.st_mode & 0777);
}

Result<> carryOver(const std::string& from, const std::string& to);

Result<> carryDirectory(const std::string& from, const std::string& to) {
  struct stat there {};
  if (::lstat(to.c_str(), &there) != 0) {
    if (::mkdir(to.c_str(), 0755) != 0) return pathError("mkdir", to, lastError());
  } else if (!S_ISDIR(there.st_mode)) {
    return {};  // the archive's file wins
  }
  return carryOver(from, to);
}

// Makes in `to` everything `from` has and `to` lacks, leaving `from` as it was: what
// an extraction over the old tree would have kept (packages installed later).
Result<> carryOver(const std::string& from, const std::string& to) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(from.c_str()));
  if (!dir) return pathError("open", from, lastError());
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string source = from + "/" + name, target = to + "/" + name;
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) return pathError("stat", source, lastError());
    Result<> carried = S_ISDIR(st.st_mode) ? carryDirectory(source, target)
                       : pathExists(target) ? Result<>{}
                                            : carryEntry(source, target, st);
    if (!carried) return carried;
  }
  return {};
}

// Unpacks into a sibling directory and moves it into place only when complete,
// so an interrupted extraction never leaves a half tree that a later run trusts.
// A repair (the tree is there, its interpreter is not) also carries over into the
// new tree what the old one holds beyond the archive; the old tree stays untouched
// until the rename, so an interrupted repair loses nothing either.
Result<> extractRuntime(const std::string& dir, int archive, bool zip) {
  std::string home = pythonHome(dir);
  std::string partial = partialPythonHome(dir);
  std::string old = oldPythonHome(dir);
  if (auto cleared = removeAll(partial); !cleared) return cleared;
  if (auto cleared = removeAll(old); !cleared) return cleared;
  bool repair = pathExists(home);
  auto extracted = extractArchive(archive, zip, partial);
  if (extracted && repair) extracted = carryOver(home, partial);
  if (!extracted) {
    (void)removeAll(partial);
    return extracted;
  }
  if (repair && std::rename(home.c_str(), old.c_str()) != 0)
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
  auto archive = downloadRuntime(dir, cachePath, *spec);
  if (!archive) return tl::unexpected(archive.error());

  // The interpreter is missing, so the tree is unpacked again even when the ready
  // stamp survives from an earlier run: the cached archive repairs it.
  bool repair = pathExists(pythonHome(dir));
  if (repair) std::printf("runtime: the interpreter is missing; repairing the runtime, keeping installed packages\n");
  std::printf("runtime: extracting (this can take a minute)...\n");
  flushStandardOutput();
  auto start = std::chrono::steady_clock::now();
  // From the file that was hashed, never the path again: the bytes unpacked are the
  // bytes verified.
  bool zip = endsWith(toLower(cachePath), ".zip");
  if (auto extracted = extractRuntime(dir, archive->get(), zip); !extracted)
    return wrap("extract runtime: ", extracted.error());
  if (auto stamped = writeFile(installedOkName(dir), "ok", 0644); !stamped) return stamped;
  // A fresh tree holds no application package, whatever an earlier marker says; a
  // repaired one keeps what was installed.
  if (!repair) {
    if (auto unmarked = removeFile(installedMarkerPath(dir)); !unmarked) return unmarked;
  }
  std::printf("runtime: extracted in %s\n",
              formatDuration(std::chrono::steady_clock::now() - start).c_str());
  flushStandardOutput();
  return {};
}

}  // namespace

Result<FileLock> lockInstallDir(const std::string& installDir) {
  // Said once per run, and not at all once this run has held the lock: a launcher
  // that waits again between its own steps has nothing new to tell.
  static bool quiet = false;
  auto lock = FileLock::acquire(installLockPath(installDir), [] {
    if (quiet) return;
    std::printf("runtime: waiting for another kelvra-run to finish installing...\n");
    flushStandardOutput();
  });
  quiet = true;
  return lock;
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
