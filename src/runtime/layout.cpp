#include "runtime/layout.h"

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

std::string sitePackagesDir(const std::string& installDir) {
  return joinPath(pythonHome(installDir), "lib", "python3.14", "site-packages");
}

std::string launcherScriptPath(const std::string& installDir) { return installDir + "/python"; }

std::string bundleDir(const std::string& installDir) { return joinPath(installDir, "bundle"); }
