#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/dirs.h"
#include "common/embedded.h"
#include "common/standard_streams.h"
#include "common/text.h"
#include "launcher/dispatch.h"
#include "runtime/manifest_check.h"

int main(int argc, char** argv) {
  openClosedStandardStreams();
  ignoreBrokenPipes();
  // A launcher whose compiled-in manifest is broken must not start at all.
  if (auto checked = checkRuntimeManifest(embeddedManifest()); !checked) {
    printError("embedded runtime.json is invalid: " + checked.error().message);
    return 1;
  }
  setProgramName(argc > 0 ? argv[0] : nullptr);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Dirs dirs = currentDirs();
  useDirsForThisRun(dirs);
  int status = statusAfterOutput(runMain(dirs, args));
  // Every road has finished its work and released what it holds by now; what exit()
  // would still run (static destructors, the libraries' exit handlers) only frees
  // memory the process is about to lose anyway, and costs the launch the page faults
  // of its code and data.
  std::fflush(nullptr);
  ::_exit(status);
}
