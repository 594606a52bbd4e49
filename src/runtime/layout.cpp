/*
 * Builds the paths of everything kept under one install directory by joining fixed names to the
 * directory the caller passes in. State files hang off runtimeStateDir, the interpreter and
 * site-packages off pythonHome, so moving either base moves what lies below it. sitePackagesDir
 * alone lists a directory, so its answer can change once another runtime is unpacked.
 */
#include "runtime/layout.h"

#include <dirent.h>

#include <memory>
#include <string_view>

#include "common/fs.h"

std::string runtimeStateDir(const std::string& installDir) {
  return joinPath(installDir, ".kelvra-runtime");
}

std::string installLockPath(const std::string& installDir) {
  return joinPath(runtimeStateDir(installDir), ".lock");
}

std::string installedOkName(const std::string& installDir) {
  return joinPath(runtimeStateDir(installDir), ".runtime-ok");
}

std::string installedMarkerPath(const std::string& installDir) {
  return joinPath(runtimeStateDir(installDir), ".installed");
}

std::string pinFilePath(const std::string& installDir) {
  return joinPath(runtimeStateDir(installDir), ".kelvra-version");
}

std::string bundleRevisionPath(const std::string& installDir) {
  return joinPath(runtimeStateDir(installDir), ".bundle-revision");
}

std::string partName(const std::string& installDir) {
  return joinPath(runtimeStateDir(installDir), "runtime.download");
}

std::string cachePathFor(const std::string& installDir, std::string_view url) {
  // The query goes first because it may hold a slash that rfind would take for the last one:
  // a/py.tar.gz?x=1/2 becomes a/py.tar.gz, then py.tar.gz, then runtime-py.tar.gz. A URL ending in
  // a slash leaves the bare name runtime-.
  url = url.substr(0, url.find_first_of("?#"));
  size_t slash = url.rfind('/');
  std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  return joinPath(runtimeStateDir(installDir), "runtime-" + std::string(name));
}

std::string pythonHome(const std::string& installDir) { return installDir + "/python-home"; }

std::string partialPythonHome(const std::string& installDir) {
  return joinPath(installDir, ".python-home.partial");
}

std::string oldPythonHome(const std::string& installDir) {
  return joinPath(installDir, ".python-home.old");
}

std::string interpreterPath(const std::string& installDir) {
  return pythonHome(installDir) + "/bin/python";
}

namespace {

// "python3.<minor>", the name of a standard library directory.
bool isStdlibName(std::string_view name) {
  // The prefix is 8 characters, so a size of 8 means no minor version follows. python3.14 passes;
  // python3.14t does not.
  if (!name.starts_with("python3.") || name.size() == 8) return false;
  return name.substr(8).find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string sitePackagesDir(const std::string& installDir) {
  // The unpacked interpreter's own version decides, not the manifest's: an archive
  // may hold another minor version than the one it is listed under.
  std::string lib = joinPath(pythonHome(installDir), "lib");
  std::string stdlib = "python3.14";
  // A lib directory that cannot be opened leaves d null, and the default name stands.
  if (std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(lib.c_str()), ::closedir); d) {
    while (const dirent* entry = ::readdir(d.get())) {
      if (isStdlibName(entry->d_name) && pathExists(joinPath(lib, entry->d_name, "os.py"))) {
        // Copies the name, since the entry is not valid once the directory is closed.
        stdlib = entry->d_name;
        break;
      }
    }
  }
  return joinPath(lib, stdlib, "site-packages");
}

std::string launcherScriptPath(const std::string& installDir) { return installDir + "/python"; }

std::string bundleDir(const std::string& installDir) { return joinPath(installDir, "bundle"); }
