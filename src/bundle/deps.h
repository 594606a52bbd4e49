#pragma once
// The extra Python packages that bundled modules need beyond the runtime, and
// their installation with pip.
#include <span>
#include <string>
#include <vector>

#include "common/process.h"

struct ModuleDependency {
  const char* importName;    // what the module imports, and what the probe looks for
  const char* distribution;  // what pip installs to provide it
};

// The module's dependencies in the order they are probed and installed; empty for
// a module without a row.
std::span<const ModuleDependency> bundledModuleDeps(const std::string& module);

// The distributions of `deps` whose import names the interpreter cannot find, in
// the order of `deps`. One interpreter run probes them all; a probe that cannot
// run counts every one as missing.
std::vector<std::string> missingDistributions(const std::string& exe, std::span<const ModuleDependency> deps,
                                              const EnvList& env);

// The package environment (pipEnv) with the bundle directory put in front of
// PYTHONPATH, or PYTHONPATH set to it where that environment has none.
EnvList bundleEnv(const std::string& installDir);

// Installs the module's missing dependencies into the runtime with pip, holding
// the install directory's lock. Never fails: problems are printed as warnings
// and the module is started regardless.
void ensureModuleDeps(const std::string& installDir, const std::string& exe, const std::string& module);
