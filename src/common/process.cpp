#include "common/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

extern char** environ;

namespace {

// The key of a KEY=VALUE entry. An entry without "=" or one that starts with it
// (Windows keeps "=C:=C:\dir" style entries) has none and never replaces anything.
bool envKey(std::string_view entry, std::string_view& key) {
  size_t eq = entry.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  key = entry.substr(0, eq);
  return true;
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

EnvList mergeEnv(EnvList base, const EnvList& extra) {
  if (extra.empty()) return base;
  std::unordered_set<std::string_view> replaced;
  std::string_view key;
  for (const auto& entry : extra) {
    if (envKey(entry, key)) replaced.insert(key);
  }
  EnvList merged;
  merged.reserve(base.size() + extra.size());
  for (const auto& entry : base) {
    if (envKey(entry, key) && replaced.count(key)) continue;
    merged.push_back(entry);
  }
  merged.insert(merged.end(), extra.begin(), extra.end());
  return merged;
}

EnvList dedupeEnv(EnvList env) {
  // Walking backwards makes the last entry of a key the one that is kept. An
  // environment holds tens of keys: a sorted list of them costs one allocation
  // where a hash set costs one per key.
  std::vector<std::string_view> seen;
  seen.reserve(env.size());
  std::vector<bool> keep(env.size(), true);
  std::string_view key;
  for (size_t i = env.size(); i-- > 0;) {
    if (!envKey(env[i], key)) continue;
    auto at = std::lower_bound(seen.begin(), seen.end(), key);
    if (at != seen.end() && *at == key)
      keep[i] = false;
    else
      seen.insert(at, key);
  }
  size_t kept = 0;
  for (size_t i = 0; i < env.size(); ++i) {
    if (!keep[i]) continue;
    if (kept != i) env[kept] = std::move(env[i]);
    ++kept;
  }
  env.resize(kept);
  return env;
}

EnvList currentEnv() {
  EnvList env;
  for (char** entry = environ; entry && *entry; ++entry) env.emplace_back(*entry);
  return env;
}

std::string lookPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return isExecutableFile(name) ? name : "";
  const char* path = std::getenv("PATH");
  if (!path || !*path) return "";
  std::string_view rest = path;
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}
