// Warm start: how much time the launcher adds to running a script on the already
// provisioned runtime, against starting that runtime's interpreter directly.
//
//   build/bench/warm_start <kelvra-run> <install dir | config dir> [runs]
//
// The install dir is <config dir>/python-embed and must hold python-home/bin/python.
// Runs are interleaved (python, launcher, launcher with KELVRA_PYTHON_ONLY=1) so that
// drift in machine load hits all three alike; medians are reported.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace stdfs = std::filesystem;

struct Command {
  const char* label;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::vector<double> millis;
};

double nowMillis() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// One run with all output discarded; returns the wall time, or a negative number
// when the command did not exit 0 (a failing command is not worth timing).
double timeOnce(Command& cmd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto argv = pointers(cmd.argv);
  auto envp = pointers(cmd.env);
  pid_t pid = 0;
  double start = nowMillis();
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  double elapsed = nowMillis() - start;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& o : overrides) {
      if (entry.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0) replaced = true;
    }
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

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
  std::printf("warm start ratio (launcher/python): %.2f (target <= 1.10)\n", viaLauncher / direct);
  std::printf("added by the launcher: %.2f ms (target <= 2 ms)\n", viaLauncher - direct);
  std::printf("launcher alone (KELVRA_PYTHON_ONLY=1): %.2f ms\n", pythonOnly);
  // On machines where a parent/child pair is itself expensive (sandboxed kernels),
  // this separates the launcher's own work from that price.
  std::printf("price of any parent process: %.2f ms; launcher beyond that: %.2f ms (ratio %.2f)\n",
              bareParent - direct, viaLauncher - bareParent, viaLauncher / bareParent);
  return 0;
}
