#pragma once
// Fixtures shared by the unit tests: a temporary directory, scoped environment
// variables, an isolated config directory, a clean relay environment, reading and
// writing small files, file modes and a short grace period.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/signal_context.h"

// A fresh directory under the system's temporary directory (its canonical path),
// removed with everything in it at the end of the scope.
class TempDir {
public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvra-test-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = std::filesystem::canonical(pattern).string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// Sets (or unsets, with nullopt) a variable for the scope and restores it after.
class ScopedEnv {
public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  const char* name_;
  std::optional<std::string> old_;
};

// Portable mode off whatever the caller's environment says, so the config directory
// comes from KELVRA_CONFIG_DIR or HOME alone.
struct NoPortableSwitch {
  ScopedEnv p1{"KELVRA_PORTABLE", std::nullopt}, p2{"KELVRARUN_PORTABLE", std::nullopt},
      p3{"PORTABLE", std::nullopt}, p4{"KELVRA_RUN_PORTABLE", std::nullopt};
};

// The process's config directory is a fresh temporary one for the scope.
struct IsolatedConfigDir {
  TempDir dir;
  NoPortableSwitch noPortable;
  ScopedEnv config{"KELVRA_CONFIG_DIR", dir.path()};
  const std::string& path() const { return dir.path(); }
};

// Every variable the relay and its autostart read, unset; the config directory in a
// temporary place; discovery pointed at nothing so no test can reach a public STUN server.
struct CleanTurnEnv {
  TempDir root;
  ScopedEnv config{"KELVRA_CONFIG_DIR", root.path()};
  NoPortableSwitch noPortable;
  ScopedEnv stun{"KELVRA_TURN_STUN_SERVERS", ","};
  std::vector<std::unique_ptr<ScopedEnv>> vars;
  CleanTurnEnv() {
    for (const char* name :
         {"KELVRA_TURN_PUBLIC_IP", "KELVRA_TURN_BIND", "KELVRA_TURN_PORT", "KELVRA_TURN_TLS_PORT",
          "KELVRA_TURN_REALM", "KELVRA_TURN_SECRET", "KELVRA_TURN_MIN_PORT", "KELVRA_TURN_MAX_PORT",
          "KELVRA_TURN_QUOTA", "KELVRA_TURN_CERT", "KELVRA_TURN_KEY", "KELVRA_TURN_TTL",
          "KELVRA_TURN_ALLOW_LOOPBACK_PEERS", "KELVRA_TURN_AUTOSTART", "KELVRA_TURN_THREADS", "RD_TURN_URL",
          "RD_ICE_SERVERS"})
      vars.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
};

// A whole file as text; empty when it cannot be read.
inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Whether process `pid` has ended (gone, or a zombie waiting to be reaped) within
// `limit`: a process sent SIGKILL still runs for a moment.
inline bool endedWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Permission bits of a path (following links); 0 when it cannot be stat'ed.
inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The process's file-creation mask for the scope.
class ScopedUmask {
public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
  mode_t old_;
};

// Writes `content` to `path` and sets its mode (a script, say, or a file that
// must not be executable).
inline void writeExecutable(const std::string& path, const std::string& content,
                            mode_t mode = 0755) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

// A short grace period between SIGTERM and SIGKILL for the scope.
class GracePeriodOverride {
public:
  explicit GracePeriodOverride(std::chrono::milliseconds period) {
    SignalContext::setGracePeriodForTesting(period);
  }
  ~GracePeriodOverride() { SignalContext::setGracePeriodForTesting(SignalContext::gracePeriod); }
  GracePeriodOverride(const GracePeriodOverride&) = delete;
  GracePeriodOverride& operator=(const GracePeriodOverride&) = delete;
};
