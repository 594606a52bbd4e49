#pragma once
// Every name the launcher gives to files in the install directory, in one place.
// Paths only: nothing here touches the disk.
//
//   <install dir>/
//     python                     launcher script for the runtime
//     python-home/               the unpacked CPython tree (PYTHONHOME)
//       bin/python               its interpreter
//       lib/python3.14/site-packages
//     .python-home.partial/      an extraction in progress
//     .python-home.old/          the tree being replaced
//     bundle/                    the extracted companion modules
//     .kelvra-runtime/           state
//       .lock                    serialises provisioning and package installs
//       .runtime-ok              the runtime was unpacked completely
//       .installed               the application package is installed
//       .kelvra-version          the application's version pin
//       .bundle-revision         revision of the extracted bundle
//       runtime.download         a download in progress
//       runtime-<archive name>   the downloaded archive, kept as a cache
#include <string>
#include <string_view>

std::string runtimeStateDir(const std::string& installDir);
std::string installLockPath(const std::string& installDir);
// The ready stamp: written once the runtime tree is completely in place.
std::string installedOkName(const std::string& installDir);
std::string installedMarkerPath(const std::string& installDir);
std::string pinFilePath(const std::string& installDir);
std::string bundleRevisionPath(const std::string& installDir);
std::string partName(const std::string& installDir);
// The cached archive for a download URL: its last path element without query or
// fragment, prefixed "runtime-".
std::string cachePathFor(const std::string& installDir, std::string_view url);

std::string pythonHome(const std::string& installDir);
std::string partialPythonHome(const std::string& installDir);
std::string oldPythonHome(const std::string& installDir);
std::string interpreterPath(const std::string& installDir);
// The site-packages of the standard library directory that holds os.py
// (lib/python3.<minor>), whatever minor version was unpacked; python3.14 when none does.
std::string sitePackagesDir(const std::string& installDir);
std::string launcherScriptPath(const std::string& installDir);
std::string bundleDir(const std::string& installDir);
