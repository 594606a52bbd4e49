#pragma once
// What one relay start is driven by, and where it comes from: built-in defaults, the
// KELVRA_TURN_* environment, and the flags of `turn serve`, in rising precedence.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "common/flags.h"
#include "common/result.h"
#include "common/signal_context.h"
#include "turn/engine/logger.h"

namespace turn {

inline constexpr int kDefaultTurnPort = 3478;
inline constexpr int kDefaultTurnTLSPort = 5349;
inline constexpr int kDefaultTurnMinPort = 49160;
inline constexpr int kDefaultTurnMaxPort = 49200;
inline constexpr int kDefaultTurnQuota = 100;
inline constexpr std::chrono::nanoseconds kDefaultTurnTTL = std::chrono::hours(1);

// A default-constructed record has the built-in ports, quota and log level, TCP on,
// TLS off, and neither a public IP nor a secret.
struct TurnOptions {
  // Advertised in relayed addresses and URLs. Absent (nullopt) rather than 0.0.0.0
  // when unknown: the relay then takes the IPv4 family.
  std::optional<boost::asio::ip::address> PublicIP;
  std::string BindIP;  // empty: all interfaces
  int Port = kDefaultTurnPort;
  int TLSPort = kDefaultTurnTLSPort;
  std::string Realm;
  std::string Secret;
  int MinPort = kDefaultTurnMinPort;
  int MaxPort = kDefaultTurnMaxPort;
  bool EnableTCP = true;
  bool EnableTLS = false;
  std::string CertFile;
  std::string KeyFile;
  int Quota = kDefaultTurnQuota;  // live allocations per client IP; 0 or less: no limit
  turn::LogLevel LogLevel = turn::LogLevel::Error;
  // Permissions towards loopback peers are refused unless this is set (local tests).
  bool AllowLoopbackPeers = false;
  int Threads = 0;  // event-loop threads; 0 or less: one per core, at most 8
};

// The trimmed variable read as a decimal integer with an optional sign; unset, empty
// or unreadable gives `fallback`, without a message.
int turnEnvInt(const char* name, int fallback);
// The same with parseTurnDuration.
std::chrono::nanoseconds turnEnvDuration(const char* name, std::chrono::nanoseconds fallback);

// A duration literal (1h, 600s, 1h30m, 1.5h, -10m, 500ms, 0), else a whole number of
// seconds (600); surrounding white space is ignored. "empty duration" for blank text,
// "invalid duration %q" otherwise. Zero and negative spans are accepted.
Result<std::chrono::nanoseconds> parseTurnDuration(std::string_view text);

// A flag bound to a span owned by the caller. An unset target renders as "".
class TurnDurationFlag : public FlagValue {
public:
  explicit TurnDurationFlag(std::chrono::nanoseconds* target) : target_(target) {}
  Result<> set(std::string_view text) override;
  std::string string() const override;
  std::string typeName() const override { return "duration"; }

private:
  std::chrono::nanoseconds* target_;
};

// Log level names: off/none/silent/disable/disabled, error, warn/warning, info, debug,
// trace, after trimming and lower-casing; anything else is error. Never fails.
turn::LogLevel turnLogLevel(std::string_view name);

// The options of the automatic start: no flags, the environment and the defaults.
// The public IP is resolved (an invalid KELVRA_TURN_PUBLIC_IP is the error) and the
// secret is always the persisted one; KELVRA_TURN_SECRET is not consulted here.
Result<TurnOptions> defaultTurnOptions(SignalContext* ctx);

// The values of the `turn serve` flags, written by the flag set as it parses.
struct TurnServeFlags {
  std::string publicIP;
  std::string bindIP;
  int port = 0;
  int tlsPort = 0;
  std::string realm;
  std::string secret;
  int minPort = 0;
  int maxPort = 0;
  bool noTCP = false;
  std::string certFile;
  std::string keyFile;
  bool selfSign = false;
  int quota = 0;
  std::string logLevel;
  bool allowLoopbackPeers = false;
  int threads = 0;
};

// The flag set named "turn serve" (output: standard error), bound to `into`, which
// must outlive it; the defaults, read from the environment now, are written to
// `into` at once. Flags win over the environment because they are parsed over those
// defaults.
FlagSet newTurnServeFlags(TurnServeFlags& into);

}  // namespace turn
