#pragma once
// The TURN directory: the shared secret every credential is derived from, the state
// file through which other invocations find the running relay, and the self-signed
// certificate. The directory is kept at 0700 and its files at 0600 on every write,
// also when they existed before with wider modes: the secret mints credentials. (A
// secret whose owner shut everyone else out but gave a group read access keeps that.)
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace turn {

// Paths only; nothing is touched on disk.
std::string turnDir();         // <config directory>/turn
std::string turnSecretPath();  // <TURN directory>/secret
std::string turnStatePath();   // <TURN directory>/state.json
std::string turnCertPath();    // <TURN directory>/tls.crt
std::string turnKeyPath();     // <TURN directory>/tls.key

// Creates the TURN directory (with missing parents) and writes `data` to `path`
// whole, in place; the directory ends up 0700 and the file 0600.
Result<> writePrivateFile(const std::string& path, std::string_view data);

// 32 random bytes in unpadded URL-safe Base64: always 43 characters. The text
// itself is the credential key; the bytes are never used decoded.
Result<std::string> newTurnSecret();
// The secret file's content without surrounding white space; "empty secret in <path>"
// when nothing remains, the file system's error when it cannot be read.
Result<std::string> readTurnSecret();
// Writes exactly the secret's bytes, no newline, atomically: the file holds the old
// secret or the new one at every moment, also across a crash. Temporary files that
// killed rotations left behind are removed.
Result<> writeTurnSecret(const std::string& secret);
// The persisted secret; a missing, unreadable or empty file is replaced by a new one.
// A missing one is created exclusively: concurrent first uses all get the one saved.
Result<std::string> ensureTurnSecret();

// What a running relay offers, as state.json records it.
struct TurnState {
  std::vector<std::string> URLs;  // urls
  std::string STUNURL;            // stun_url
  std::string Realm;              // realm
  std::string PublicIP;           // public_ip
  int Port = 0;                   // port
  int TLSPort = 0;                // tls_port
  int PID = 0;                    // pid
  std::string Started;            // started, RFC 3339 UTC with whole seconds
};

// Every key, in the order above, indented by two spaces, with a trailing newline.
Result<> writeTurnState(const TurnState& state);
// Unknown keys are ignored and missing ones stay empty or zero; a value of the
// wrong type, like malformed JSON, is an error.
Result<TurnState> readTurnState();

// Whether a process with this id exists and may be signalled (signal 0 probe).
bool processAlive(int pid);

}  // namespace turn
