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

// The TURN directory and its files must be our own and no symbolic links: a link
// planted there would have the relay chmod, truncate or fill a file elsewhere (as
// root, too), or put the secret where someone else can read it.
Result<> checkOwnEntry(int fd, const std::string& path, bool directory) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return pathError("stat", path, lastError());
  bool rightKind = directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (!rightKind) return fail(path + ": not a " + (directory ? "directory" : "regular file"));
  if (st.st_uid != ::geteuid()) return fail(path + ": owned by another user");
  return {};
}

// An open descriptor of our own file or directory, for the caller to own.
Result<int> openOwn(const std::string& path, int flags, bool directory, mode_t mode = 0) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0 && errno == ELOOP) return fail(path + ": is a symbolic link", lastError());
  if (fd < 0) return pathError("open", path, lastError());
  if (auto own = checkOwnEntry(fd, path, directory); !own) {
    ::close(fd);
    return tl::unexpected(own.error());
  }
  return fd;
}

Result<> ensureTurnDir() {
  std::string dir = turnDir();
  if (auto made = makeDirs(dirName(dir)); !made) return made;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return pathError("mkdir", dir, lastError());
  // Opened as a directory first, so that a file in its place keeps its mode.
  auto opened = openOwn(dir, O_RDONLY | O_DIRECTORY, true);
  if (!opened) return tl::unexpected(opened.error());
  FileDescriptor fd(*opened);
  // An existing directory may have been created wider, by hand or by an older build.
  if (::fchmod(fd.get(), 0700) != 0) return pathError("chmod", dir, lastError());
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
  // Truncated only once it is known to be our own regular file.
  auto opened = openOwn(path, O_WRONLY | O_CREAT, false, 0600);
  if (!opened) return tl::unexpected(opened.error());
  FileDescriptor fd(*opened);
  // Narrow an existing file before the new content lands in it.
  if (::fchmod(fd.get(), 0600) != 0) return pathError("chmod", path, lastError());
  if (::ftruncate(fd.get(), 0) != 0) return pathError("truncate", path, lastError());
  if (auto written = writeAll(fd.get(), data.data(), data.size(), path); !written) return written;
  if (::close(fd.release()) != 0) return pathError("close", path, lastError());
  return {};
}

Result<std::string> newTurnSecret() {
  auto bytes = randomBytes(32);
  if (!bytes) return tl::unexpected(bytes.error());
  return base64Url(*bytes);
}

Result<std::string> readTurnSecret() {
  std::string path = turnSecretPath();
  auto opened = openOwn(path, O_RDONLY, false);
  if (!opened) return tl::unexpected(opened.error());
  FileDescriptor fd(*opened);
  auto text = readAll(fd.get(), path);
  if (!text) return tl::unexpected(text.error());
  std::string secret = trim(*text);
  if (secret.empty()) return fail("empty secret in " + path);
  return secret;
}

// The mode a rewritten secret keeps: the one its owner gave it (0640 for a group
// that runs the relay, say), unless it lets anyone else at it; 0600 otherwise.
unsigned keptSecretMode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0600;
  unsigned mode = st.st_mode & 0777;
  return (mode & 0600) == 0600 && (mode & 0137) == 0 ? mode : 0600;
}

// The new secret replaces the old one in one step (a synced temporary sibling renamed
// over it): a crash leaves the old secret or the new, never an empty or half-written
// file that a running server or the next start would read. A sibling left by a
// rotation that was killed holds a secret too; it goes now.
Result<> writeTurnSecret(const std::string& secret) {
  if (auto dir = ensureTurnDir(); !dir) return dir;
  std::string path = turnSecretPath();
  removeStaleTemporarySiblings(path);
  return replaceFile(path, secret, keptSecretMode(path), /*sync=*/true, /*exactMode=*/true);
}

// The first secret is created exclusively: of several first runs at once, one
// secret wins, and every one of them uses it (a credential signed with a secret that
// lost would never work).
Result<std::string> ensureTurnSecret() {
  auto existing = readTurnSecret();
  if (existing) return existing;
  auto secret = newTurnSecret();
  if (!secret) return secret;
  bool missing = existing.error().code == std::errc::no_such_file_or_directory;
  if (!missing) {
    // There, but empty or unreadable: replaced.
    if (auto written = writeTurnSecret(*secret); !written) return tl::unexpected(written.error());
    return secret;
  }
  if (auto dir = ensureTurnDir(); !dir) return tl::unexpected(dir.error());
  auto created = createFileExclusively(turnSecretPath(), *secret, 0600, /*sync=*/true);
  if (created) return secret;
  if (created.error().code == std::errc::file_exists) return readTurnSecret();
  return tl::unexpected(created.error());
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
  auto doc = parseJsonDocument<ordered_json>(*text);
  if (!doc) return wrap("decode " + path + ": ", doc.error());
  auto state = decodeState(*doc);
  if (!state) return wrap("decode " + path + ": ", state.error());
  return state;
}

bool processAlive(int pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

}  // namespace turn
