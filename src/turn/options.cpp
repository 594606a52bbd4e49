/*
 * Turns text from the environment and the command line into relay settings. The integer and
 * duration readers trim a variable and fall back to a given value, while parseTurnDuration reports
 * unreadable text as an error that TurnDurationFlag passes on. Two routes use the integer reader:
 * defaultTurnOptions fills a finished TurnOptions and can fail, and newTurnServeFlags takes the
 * environment only as flag defaults, so a later parse can override it.
 */
#include "turn/options.h"

#include <charconv>
#include <climits>
#include <cstdint>

#include "common/text.h"
#include "turn/files.h"
#include "turn/public_ip.h"

namespace turn {
namespace {

using std::chrono::nanoseconds;

// Magnitudes are gathered unsigned up to 2^63, one more than the largest positive int64_t, so that
// the most negative span can be read before the sign is applied.
constexpr uint64_t kMaxMagnitude = uint64_t(1) << 63;  // |INT64_MIN|

// Nanoseconds in one unit. 0 marks an unknown unit, which the caller rejects before dividing by
// the result.
uint64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1'000;  // micro sign, Greek mu
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+ or "0", the grammar of Go's time.ParseDuration.
std::optional<nanoseconds> parseDurationLiteral(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only this exact text may go without a unit here; "+0" and "-0" arrive as "0" too, the sign
  // being gone.
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return std::nullopt;
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before multiplying, so whole * 10 plus a digit still fits in 64 bits; the check
      // after it then catches the last few values above 2^63.
      if (whole > kMaxMagnitude / 10) return std::nullopt;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMaxMagnitude) return std::nullopt;
    }
    bool digitsBefore = i > 0;
    s.remove_prefix(i);
    uint64_t frac = 0;
    double scale = 1;
    bool digitsAfter = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && isDigit(s[i]); ++i) {
        digitsAfter = true;
        // Digits beyond what 63 bits hold cannot change the result.
        if (overflow || frac > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        scale *= 10;
      }
      s.remove_prefix(i);
    }
    // ".5s" and "1.s" pass, ".s" does not.
    if (!digitsBefore && !digitsAfter) return std::nullopt;
    for (i = 0; i < s.size() && s[i] != '.' && !isDigit(s[i]); ++i) {
    }
    uint64_t unit = i == 0 ? 0 : unitOf(s.substr(0, i));
    if (unit == 0) return std::nullopt;  // missing or unknown unit
    s.remove_prefix(i);
    if (whole > kMaxMagnitude / unit) return std::nullopt;
    uint64_t v = whole * unit;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale 10, so 5 * (3.6e12 / 10) adds 1.8e12 to the whole hour's
      // 3.6e12, giving 5.4e12 ns. The cast drops any part of a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return std::nullopt;
    }
    total += v;
    if (total > kMaxMagnitude) return std::nullopt;
  }
  // Negating in unsigned arithmetic avoids signed overflow: a total of 2^63 becomes the smallest
  // int64_t. A positive span must stop one lower, hence the check that follows.
  if (neg) return nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return std::nullopt;
  return nanoseconds(static_cast<int64_t>(total));
}


}  // namespace

int turnEnvInt(const char* name, int fallback) {
  std::string value = trim(getEnv(name));
  if (value.empty()) return fallback;
  auto v = parseDecimal(value);
  // A number beyond int counts as unreadable rather than being cut down to its low bits.
  if (!v || *v < INT_MIN || *v > INT_MAX) return fallback;
  return static_cast<int>(*v);
}

nanoseconds turnEnvDuration(const char* name, nanoseconds fallback) {
  std::string value = trim(getEnv(name));
  if (value.empty()) return fallback;
  auto d = parseTurnDuration(value);
  return d ? *d : fallback;
}

Result<nanoseconds> parseTurnDuration(std::string_view text) {
  std::string_view s = trimView(text);
  if (s.empty()) return fail("empty duration");
  // "600" fails as a literal because it lacks a unit, and so reaches the seconds reading below.
  // That one is limited to about 9.2e9 seconds either way, since more would overflow once
  // converted to nanoseconds.
  if (auto d = parseDurationLiteral(s)) return *d;
  // A bare number counts seconds, as people write TTLs in TURN configurations.
  if (auto secs = parseDecimal(s); secs && *secs <= INT64_MAX / 1'000'000'000 &&
                                   *secs >= INT64_MIN / 1'000'000'000)
    return std::chrono::seconds(*secs);
  return fail("invalid duration " + quote(s));
}

// The target is written only after a successful parse, so a bad value leaves the earlier span in
// place.
Result<> TurnDurationFlag::set(std::string_view text) {
  auto d = parseTurnDuration(text);
  if (!d) return tl::unexpected(d.error());
  *target_ = *d;
  return {};
}

std::string TurnDurationFlag::string() const { return target_ ? durationText(*target_) : ""; }

turn::LogLevel turnLogLevel(std::string_view name) {
  std::string n = toLower(trimView(name));
  for (const char* off : {"off", "none", "silent", "disable", "disabled"})
    if (n == off) return LogLevel::Disabled;
  if (n == "warn" || n == "warning") return LogLevel::Warn;
  if (n == "info") return LogLevel::Info;
  if (n == "debug") return LogLevel::Debug;
  if (n == "trace") return LogLevel::Trace;
  return LogLevel::Error;
}

// The address is resolved before the secret is ensured; failure of either ends the call with that
// error and no options.
Result<TurnOptions> defaultTurnOptions(SignalContext* ctx) {
  TurnOptions o;
  auto ip = resolvePublicIP(ctx, "");
  if (!ip) return tl::unexpected(ip.error());
  o.PublicIP = *ip;
  auto secret = ensureTurnSecret();
  if (!secret) return tl::unexpected(secret.error());
  o.Secret = *secret;
  o.Realm = trim(getEnv("KELVRA_TURN_REALM"));
  if (o.Realm.empty()) o.Realm = ip->to_string();
  o.BindIP = trim(getEnv("KELVRA_TURN_BIND"));
  o.Port = turnEnvInt("KELVRA_TURN_PORT", kDefaultTurnPort);
  o.TLSPort = turnEnvInt("KELVRA_TURN_TLS_PORT", kDefaultTurnTLSPort);
  o.MinPort = turnEnvInt("KELVRA_TURN_MIN_PORT", kDefaultTurnMinPort);
  o.MaxPort = turnEnvInt("KELVRA_TURN_MAX_PORT", kDefaultTurnMaxPort);
  o.Quota = turnEnvInt("KELVRA_TURN_QUOTA", kDefaultTurnQuota);
  o.EnableTCP = true;
  o.EnableTLS = false;
  o.LogLevel = LogLevel::Error;
  o.AllowLoopbackPeers = isTruthy(getEnv("KELVRA_TURN_ALLOW_LOOPBACK_PEERS"));
  o.Threads = turnEnvInt("KELVRA_TURN_THREADS", 0);
  return o;
}

// The flag set keeps pointers to the fields of f. An unreadable number in the environment has
// already become the built-in default here, so it causes no flag error. The log level is held as
// text, and its default is fixed rather than read from the environment.
FlagSet newTurnServeFlags(TurnServeFlags& f) {
  FlagSet fs("turn serve");
  auto env = [](const char* name) { return trim(getEnv(name)); };
  fs.stringVar(&f.publicIP, "public-ip", env("KELVRA_TURN_PUBLIC_IP"), "public IP peers should send media to");
  fs.stringVar(&f.bindIP, "bind", env("KELVRA_TURN_BIND"), "local address to bind");
  fs.intVar(&f.port, "port", turnEnvInt("KELVRA_TURN_PORT", kDefaultTurnPort), "UDP/TCP listening port");
  fs.intVar(&f.tlsPort, "tls-port", turnEnvInt("KELVRA_TURN_TLS_PORT", kDefaultTurnTLSPort), "TLS listening port");
  fs.stringVar(&f.realm, "realm", env("KELVRA_TURN_REALM"), "authentication realm");
  fs.stringVar(&f.secret, "secret", env("KELVRA_TURN_SECRET"), "shared secret");
  fs.intVar(&f.minPort, "min-port", turnEnvInt("KELVRA_TURN_MIN_PORT", kDefaultTurnMinPort), "first relay port");
  fs.intVar(&f.maxPort, "max-port", turnEnvInt("KELVRA_TURN_MAX_PORT", kDefaultTurnMaxPort), "last relay port");
  fs.boolVar(&f.noTCP, "no-tcp", false, "disable the TCP listener");
  fs.stringVar(&f.certFile, "cert", env("KELVRA_TURN_CERT"), "TLS certificate (PEM)");
  fs.stringVar(&f.keyFile, "key", env("KELVRA_TURN_KEY"), "TLS private key (PEM)");
  fs.boolVar(&f.selfSign, "tls-self-signed", false, "generate a self-signed TLS certificate");
  fs.intVar(&f.quota, "max-allocations", turnEnvInt("KELVRA_TURN_QUOTA", kDefaultTurnQuota), "per-IP allocation quota");
  fs.stringVar(&f.logLevel, "log-level", "error", "relay log level (off, error, warn, info, debug, trace)");
  fs.boolVar(&f.allowLoopbackPeers, "allow-loopback-peers", isTruthy(getEnv("KELVRA_TURN_ALLOW_LOOPBACK_PEERS")),
             "allow relaying to peers on loopback addresses (local tests)");
  fs.intVar(&f.threads, "threads", turnEnvInt("KELVRA_TURN_THREADS", 0),
            "event-loop threads; 0: one per core, at most 8");
  return fs;
}

}  // namespace turn
