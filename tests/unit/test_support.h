#pragma once
// Small helpers shared by the unit tests: a temporary directory and scoped
// environment variables.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <unistd.h>

class TempDir {
public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvra-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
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
          "KELVRA_TURN_ALLOW_LOOPBACK_PEERS", "KELVRA_TURN_AUTOSTART", "RD_TURN_URL", "RD_ICE_SERVERS"})
      vars.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
};
