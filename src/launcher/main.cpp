#include <cstdio>
#include <string>
#include <vector>

#include "common/embedded.h"
#include "launcher/dispatch.h"
#include "launcher/portable.h"
#include "runtime/manifest.h"

int main(int argc, char** argv) {
  // A launcher whose compiled-in manifest is broken must not start at all.
  if (auto manifest = parseRuntimeManifest(embeddedManifest()); !manifest) {
    std::fprintf(stderr, "kelvra-run: embedded runtime.json is invalid: %s\n",
                 manifest.error().message.c_str());
    return 1;
  }
  setProgramName(argc > 0 ? argv[0] : nullptr);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = runMain(args);
  std::fflush(stdout);
  return status;
}
