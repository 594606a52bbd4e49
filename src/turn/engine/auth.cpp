/*
 * Derives passwords from a shared secret, and turns a presented username back into the key for
 * checking a request's integrity. Minting and checking both go through turnPassword, so no
 * per-user state is stored. The handler tests the username's expiry against the system clock
 * before deriving anything, and its refusals are logged through a rate limiter.
 */
#include "turn/engine/auth.h"

#include <charconv>
#include <memory>

#include "common/text.h"
#include "turn/engine/quota.h"
#include "turn/proto/stun.h"

namespace turn {
namespace {

// The expiry before the first ':'; nullopt unless it is a whole decimal integer.
std::optional<int64_t> usernameExpiry(const std::string& username) {
  std::string_view digits(username);
  // Without a colon find() gives npos and the whole name is kept, so "1700000000" parses just like
  // "1700000000:user".
  digits = digits.substr(0, digits.find(':'));
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops quietly at the first non-digit: "123abc" yields 123 with `end` short of the
  // end, and that comparison refuses it. A value too large for int64_t sets `ec`.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return {};
  return value;
}

}  // namespace

std::string turnPassword(const std::string& secret, const std::string& username) {
  auto mac = hmacSha1(asBytes(secret), asBytes(username));
  return base64(mac);
}

Credentials mintCredentials(const std::string& secret, const std::string& userId,
                            std::chrono::nanoseconds ttl, std::chrono::system_clock::time_point now) {
  using std::chrono::duration_cast;
  // Adds first and truncates after: 100.7 s plus 1.5 s gives 102, not 101.
  auto expiry = duration_cast<std::chrono::seconds>(now.time_since_epoch() + ttl);
  std::string username = std::to_string(expiry.count()) + ":" + userId;
  return {username, turnPassword(secret, username), duration_cast<std::chrono::seconds>(ttl)};
}

Bytes longTermKeyBytes(const std::string& username, const std::string& realm,
                       const std::string& password) {
  auto key = stun::longTermKey(username, realm, password);
  return Bytes(key.begin(), key.end());
}

AuthHandler timeWindowedAuthHandler(std::string secret, Logger log) {
  // Failed logins arrive at network speed: a few lines a second per client address.
  auto limiter = std::make_shared<LineLimiter>();
  // Copies of the handler share one limiter through the pointer. When it admits no line, the user
  // is refused all the same.
  auto refuse = [log, limiter](const std::string& client, const std::string& line) {
    if (auto held = limiter->admit(turnAddrIP(client))) log.error(withSuppressed(line, *held));
    return std::nullopt;
  };
  return [secret = std::move(secret), log, refuse](const std::string& username, const std::string& realm,
                                                   const std::string& client) -> std::optional<Bytes> {
    log.trace(strprintf("authentication username=%s realm=%s src=%s", username.c_str(),
                        realm.c_str(), client.c_str()));
    auto expiry = usernameExpiry(username);
    if (!expiry) return refuse(client, "invalid time-windowed username " + quote(username));
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    if (*expiry < now.count()) return refuse(client, "expired time-windowed username " + quote(username));
    // The client's password is not compared here; authenticate() checks the message against this
    // key, which fails if another password was used.
    return longTermKeyBytes(username, realm, turnPassword(secret, username));
  };
}

}  // namespace turn
