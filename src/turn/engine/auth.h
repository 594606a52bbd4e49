#pragma once
// Time-limited shared-secret credentials (the "TURN REST" scheme): the username is
// "<expiry in Unix seconds>[:<user id>]" and the password is the Base64 HMAC-SHA1 of
// the username keyed with the shared secret, so any holder of the secret can mint
// credentials without talking to the relay.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/crypto.h"
#include "turn/engine/logger.h"

namespace turn {

// Returns the long-term credential key for (username, realm, client address "host:port"),
// or nullopt to refuse the user.
using AuthHandler = std::function<std::optional<Bytes>(
    const std::string& username, const std::string& realm, const std::string& client)>;

std::string turnPassword(const std::string& secret, const std::string& username);

struct Credentials {
  std::string username;
  std::string password;
  std::chrono::seconds ttl{0};  // the lifetime, its fraction of a second dropped
};
// Username "<expiry>:<userId>", the expiry being now plus `ttl` in whole Unix seconds.
// Neither is checked: a negative lifetime mints a credential that has already expired.
Credentials mintCredentials(const std::string& secret, const std::string& userId,
                            std::chrono::nanoseconds ttl,
                            std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The callback that accepts unexpired usernames minted from `secret`. An expiry equal
// to the current second is still accepted.
AuthHandler timeWindowedAuthHandler(std::string secret, Logger log);

// The long-term key of RFC 5389 section 15.4 for these credentials.
Bytes longTermKeyBytes(const std::string& username, const std::string& realm,
                       const std::string& password);

}  // namespace turn
