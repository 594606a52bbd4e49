#pragma once
// Running a bundled module: `kelvra-run -m <module> [args...]` unpacks the bundle,
// installs the module's extra Python packages when they are missing, and runs
// `python -m <module>` with the bundle directory first on the module search path.
#include <string>
#include <utility>
#include <vector>

#include "common/process.h"
#include "common/signal_context.h"

// (module name, the arguments after the module option). Only the first argument is
// examined: "-m NAME" or "--module NAME", "--module=NAME" (NAME may be empty) and
// "-mNAME". Without a module option the name is empty and the arguments come back
// unchanged; so do they for a lone "-m" or "--module".
std::pair<std::string, std::vector<std::string>> parseModuleFlag(const std::vector<std::string>& args);

// Unpacks the bundle, installs what the module needs and runs it bound to `ctx`.
// Returns the child's status as runPython reports it, 130 whenever `ctx` was
// cancelled (even if the module then stopped cleanly with 0), or 1 when the bundle
// cannot be unpacked; errors are printed here.
int runBundledModule(SignalContext* ctx, const std::string& installDir, const std::string& exe,
                     const std::string& module, const std::vector<std::string>& args);
