#include "runtime/termux.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "common/text.h"
#include "python/process.h"

namespace {

constexpr const char* termuxPrefix = "/data/data/com.termux/files/usr";
const std::vector<std::string> requiredPackages = {"python", "clang", "make", "libxml2",
                                                   "libxslt", "libjpeg-turbo", "libpng"};

// Exit status of a program run with all standard streams on the null device;
// -1 when it could not be started or did not exit normally.
int runQuiet(const std::string& exe, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  std::vector<char*> argv = {const_cast<char*>(exe.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool IsTermuxSystem() {
  if (!getEnv("TERMUX_VERSION").empty()) return true;
  struct stat st;
  // Only a definite "does not exist" rules Termux out; a permission error does not.
  return ::stat(termuxPrefix, &st) == 0 || errno != ENOENT;
}

bool termuxPackageInstalled(const std::string& name) {
  std::string dpkg = lookPath("dpkg");
  if (dpkg.empty()) return false;
  return runQuiet(dpkg, {"-s", name}) == 0;
}

Result<std::string> ensureTermuxRuntime() {
  std::vector<std::string> missing;
  for (const auto& name : requiredPackages)
    if (!termuxPackageInstalled(name)) missing.push_back(name);
  if (!missing.empty()) {
    std::printf("Installing Termux packages: %s\n", join(missing, ", ").c_str());
    std::fflush(stdout);
    std::string pkg = lookPath("pkg");
    if (pkg.empty()) return fail("pkg install failed: exec: \"pkg\": executable file not found in $PATH");
    std::vector<std::string> args = {"install", "-y"};
    args.insert(args.end(), missing.begin(), missing.end());
    RunOutcome run = runPython(noContext(), pkg, args, {});
    if (!run.error.empty()) return fail("pkg install failed: " + run.error);
    if (run.status != 0) return fail(strprintf("pkg install failed: exit status %d", run.status));
  }
  for (const char* name : {"python3", "python"})
    if (std::string path = lookPath(name); !path.empty()) return path;
  return fail("python not found in Termux PATH (run 'pkg install python')");
}
