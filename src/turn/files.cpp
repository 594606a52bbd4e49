#include "turn/files.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/dirs.h"
#include "common/fs.h"
#include "common/json_field.h"
#include "common/text.h"

namespace turn {
namespace {

using nlohmann::ordered_json;

Result<> ensureTurnDir() {
  std::string dir = turnDir();
  if (auto made = makeDirs(dirName(dir)); !made) return made;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return pathError("mkdir", dir, lastError());
  // An existing directory may have been created wider, by hand or by an older build.
  // Opened as a directory first, so that a file in its place keeps its mode.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return pathError("open", dir, lastError());
  FileDescriptor opened(fd);
  if (::fchmod(fd, 0700) != 0) return pathError("chmod", dir, lastError());
  return {};
}

// Reads one field if present and not null; a value of another JSON type is an error.
template <class T, class Check>
Result<> readField(const ordered_json& doc, const char* key, T& out, Check isType, const char* want) {
  const ordered_json* value = optionalField(doc, key);
  if (!value) return {};
  if (!isType(*value)) return fail(strprintf("%s is not %s", quote(key).c_str(), want));
  out = value->template get<T>();
  return {};
}

Result<TurnState> decodeState(const ordered_json& doc) {
  if (!doc.is_object()) return fail("not a JSON object");
  TurnState s;
  auto isString = [](const ordered_json& v) { return v.is_string(); };
  // Integers only, as the encoder writes them; a fraction or a huge value is no port.
  auto isInt = [](const ordered_json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>() <= INT32_MAX;
    if (v.is_number_integer()) return v.get<int64_t>() >= INT32_MIN && v.get<int64_t>() <= INT32_MAX;
    return false;
  };
  auto isStrings = [](const ordered_json& v) {
    if (!v.is_array()) return false;
    for (const auto& e : v)
      if (!e.is_string()) return false;
    return true;
  };
  for (auto r : {readField(doc, "urls", s.URLs, isStrings, "an array of strings"),
                 readField(doc, "stun_url", s.STUNURL, isString, "a string"),
                 readField(doc, "realm", s.Realm, isString, "a string"),
                 readField(doc, "public_ip", s.PublicIP, isString, "a string"),
                 readField(doc, "port", s.Port, isInt, "an integer"),
                 readField(doc, "tls_port", s.TLSPort, isInt, "an integer"),
                 readField(doc, "pid", s.PID, isInt, "an integer"),
                 readField(doc, "started", s.Started, isString, "a string")})
    if (!r) return tl::unexpected(r.error());
  return s;
}

}  // namespace

std::string turnDir() { return joinPath(configDir(), "turn"); }
std::string turnSecretPath() { return joinPath(turnDir(), "secret"); }
std::string turnStatePath() { return joinPath(turnDir(), "state.json"); }
std::string turnCertPath() { return joinPath(turnDir(), "tls.crt"); }
std::string turnKeyPath() { return joinPath(turnDir(), "tls.key"); }

Result<> writePrivateFile(const std::string& path, std::string_view data) {
  if (auto dir = ensureTurnDir(); !dir) return dir;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return pathError("open", path, lastError());
  // Narrow an existing file before the new content lands in it.
  if (::fchmod(fd, 0600) != 0) {
    auto err = pathError("chmod", path, lastError());
    ::close(fd);
    return err;
  }
  if (auto written = writeAll(fd, data.data(), data.size(), path); !written) {
    ::close(fd);
    return written;
  }
  if (::close(fd) != 0) return pathError("close", path, lastError());
  return {};
}

Result<std::string> newTurnSecret() {
  auto bytes = randomBytes(32);
  if (!bytes) return tl::unexpected(bytes.error());
  return base64Url(*bytes);
}

Result<std::string> readTurnSecret() {
  std::string path = turnSecretPath();
  auto text = readFile(path);
  if (!text) return tl::unexpected(text.error());
  std::string secret = trim(*text);
  if (secret.empty()) return fail("empty secret in " + path);
  return secret;
}

// The new secret replaces the old one in one step (a synced temporary sibling renamed
// over it): a crash leaves the old secret or the new, never an empty or half-written
// file that a running server or the next start would read.
Result<> writeTurnSecret(const std::string& secret) {
  if (auto dir = ensureTurnDir(); !dir) return dir;
  return replaceFile(turnSecretPath(), secret, 0600, /*sync=*/true);
}

Result<std::string> ensureTurnSecret() {
  if (auto existing = readTurnSecret()) return existing;
  auto secret = newTurnSecret();
  if (!secret) return secret;
  if (auto written = writeTurnSecret(*secret); !written) return tl::unexpected(written.error());
  return secret;
}

Result<> writeTurnState(const TurnState& state) {
  ordered_json doc;
  doc["urls"] = ordered_json::array();
  for (const auto& url : state.URLs) doc["urls"].push_back(url);
  doc["stun_url"] = state.STUNURL;
  doc["realm"] = state.Realm;
  doc["public_ip"] = state.PublicIP;
  doc["port"] = state.Port;
  doc["tls_port"] = state.TLSPort;
  doc["pid"] = state.PID;
  doc["started"] = state.Started;
  // A realm typed on the command line may be any bytes; invalid UTF-8 becomes U+FFFD
  // instead of an exception.
  std::string text = doc.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
  return writePrivateFile(turnStatePath(), text);
}

Result<TurnState> readTurnState() {
  std::string path = turnStatePath();
  auto text = readFile(path);
  if (!text) return tl::unexpected(text.error());
  ordered_json doc;
  try {
    doc = ordered_json::parse(*text);
  } catch (const ordered_json::exception& e) {
    return fail("decode " + path + ": " + e.what());
  }
  auto state = decodeState(doc);
  if (!state) return wrap("decode " + path + ": ", state.error());
  return state;
}

bool processAlive(int pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

}  // namespace turn
