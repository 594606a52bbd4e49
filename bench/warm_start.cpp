// Warm start: how much time the launcher adds to running a script on the already
// provisioned runtime, against starting that runtime's interpreter directly.
//
//   build/bench/warm_start <kelvra-run> <install dir | config dir> [runs]
//
// The install dir is <config dir>/python-embed and must hold python-home/bin/python.
// Runs are interleaved (python, launcher, launcher with KELVRA_PYTHON_ONLY=1) so that
// drift in machine load hits all three alike; medians are reported.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

namespace stdfs = std::filesystem;
using bench::environmentWith;
using bench::median;

struct Command {
  const char* label;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::vector<double> millis;
};

double timeOnce(const Command& cmd) { return bench::runOnce(cmd.argv, cmd.env).wallMs; }

// Accepts the install dir (…/python-embed) or the config dir above it.
bool locate(const std::string& arg, std::string& configDir, std::string& installDir) {
  stdfs::path p = stdfs::absolute(arg).lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  if (stdfs::exists(p / "python-embed" / "python-home" / "bin" / "python")) {
    configDir = p.string();
    installDir = (p / "python-embed").string();
    return true;
  }
  if (p.filename() == "python-embed" && stdfs::exists(p / "python-home" / "bin" / "python")) {
    configDir = p.parent_path().string();
    installDir = p.string();
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <kelvra-run> <install dir | config dir> [runs]\n", argv[0]);
    return 2;
  }
  std::string launcher = stdfs::absolute(argv[1]).string();
  int runs = argc > 3 ? std::atoi(argv[3]) : 100;
  if (runs < 5) runs = 5;
  std::string configDir, installDir;
  if (!locate(argv[2], configDir, installDir)) {
    std::fprintf(stderr, "no python-embed/python-home/bin/python under %s\n", argv[2]);
    return 2;
  }
  std::string python = installDir + "/python-home/bin/python";

  char pattern[] = "/tmp/kelvra-warm-start-XXXXXX";
  if (!mkdtemp(pattern)) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string work = pattern;
  std::string script = work + "/empty.py";
  std::ofstream(script) << "";

  auto env = environmentWith({"KELVRA_CONFIG_DIR=" + configDir});
  auto pythonOnlyEnv = environmentWith({"KELVRA_CONFIG_DIR=" + configDir, "KELVRA_PYTHON_ONLY=1"});
  std::string baseline = (stdfs::path(argv[0]).parent_path() / "spawn_baseline").string();
  std::vector<Command> commands = {
      {"python directly", {python, script}, env, {}},
      {"python under a bare spawn+wait", {baseline, python, script}, env, {}},
      {"kelvra-run script.py", {launcher, script}, env, {}},
      {"KELVRA_PYTHON_ONLY=1 kelvra-run", {launcher, "x"}, pythonOnlyEnv, {}},
  };

  int status = 0;
  // Warm-up: page cache, dynamic loader caches, and a first check that all three work.
  for (auto& cmd : commands) {
    for (int i = 0; i < 5; ++i) {
      if (timeOnce(cmd) < 0) {
        std::fprintf(stderr, "%s failed; not timing it\n", cmd.label);
        status = 1;
      }
    }
  }
  for (int i = 0; i < runs && status == 0; ++i) {
    for (auto& cmd : commands) {
      double ms = timeOnce(cmd);
      if (ms < 0) {
        std::fprintf(stderr, "%s failed during the runs\n", cmd.label);
        status = 1;
        break;
      }
      cmd.millis.push_back(ms);
    }
  }
  stdfs::remove_all(work);
  if (status != 0) return status;

  std::printf("runs: %d each, interleaved\n", runs);
  for (auto& cmd : commands) {
    auto sorted = cmd.millis;
    std::sort(sorted.begin(), sorted.end());
    std::printf("%-38s median %7.2f ms   min %7.2f ms   p90 %7.2f ms\n", cmd.label,
                median(cmd.millis), sorted.front(), sorted[sorted.size() * 9 / 10]);
  }
  double direct = median(commands[0].millis);
  double bareParent = median(commands[1].millis);
  double viaLauncher = median(commands[2].millis);
  double pythonOnly = median(commands[3].millis);
  std::printf("warm start ratio (launcher/python): %.2f (target <= 1.03)\n", viaLauncher / direct);
  std::printf("added by the launcher: %.2f ms\n", viaLauncher - direct);
  std::printf("launcher alone (KELVRA_PYTHON_ONLY=1): %.2f ms\n", pythonOnly);
  // On machines where a parent/child pair is itself expensive (sandboxed kernels),
  // this separates the launcher's own work from that price.
  std::printf("price of any parent process: %.2f ms; launcher beyond that: %.2f ms (ratio %.2f)\n",
              bareParent - direct, viaLauncher - bareParent, viaLauncher / bareParent);
  return 0;
}
