#include "turn/credential_commands.h"

#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/flags.h"
#include "common/standard_streams.h"
#include "common/text.h"
#include "turn/engine/auth.h"
#include "turn/files.h"
#include "turn/options.h"

namespace turn {
namespace {

using Args = std::vector<std::string>;

// The switches of `turn secret` and `turn env`, examined in order: a help word prints
// `usage` and ends the walk with 0, one of `names` turns `on`, anything else is a usage
// error. nullopt means: go on with the command.
std::optional<int> scanSwitches(const Args& args, std::initializer_list<std::string_view> names,
                                const char* usage, bool& on) {
  for (const auto& arg : args) {
    if (arg == "-h" || arg == "help" || arg == "--help") {
      std::printf("%s\n", usage);
      return 0;
    }
    bool known = false;
    for (auto name : names) known = known || arg == name;
    if (!known) {
      printError("unknown argument " + quote(arg));
      return 2;
    }
    on = true;
  }
  return std::nullopt;
}

// Two-space indented JSON and a newline on standard output. Invalid UTF-8 is refused
// rather than replaced: a username printed other than it was signed would not work.
int printJson(const nlohmann::json& doc) {
  std::string text;
  try {
    text = doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    printError(std::string("encoding JSON: ") + e.what());
    return 1;
  }
  std::printf("%s\n", text.c_str());
  return 0;
}

// True after printing the error line of a failed result.
template <class T>
bool reported(const Result<T>& r) {
  if (!r) printError(r.error().message);
  return !r;
}

// A rotation whose only printout cannot be written (a full disk, a closed pipe) is
// undone: the old secret stays in force rather than one nobody has seen.
int rotateTurnSecret() {
  auto old = readTurnSecret();
  auto secret = newTurnSecret();
  if (reported(secret)) return 1;
  if (auto written = writeTurnSecret(*secret); reported(written)) return 1;
  std::printf("%s\n", secret->c_str());
  if (auto printed = flushOutput(); !printed) {
    bool restored = old && writeTurnSecret(*old);
    printError(printed.error().message + (restored ? "; the TURN secret was not rotated"
                                                   : "; the TURN secret was rotated but not shown"));
    return 1;
  }
  printError("rotated the TURN secret; restart the server to apply it");
  return 0;
}

}  // namespace

std::string shellQuote(const std::string& value) {
  std::string out = "'";
  for (char c : value) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int turnSecretCommand(const Args& args) {
  bool rotate = false;
  if (auto status = scanSwitches(args, {"-n", "--new", "--rotate"}, "usage: kelvra-run turn secret [--new]", rotate))
    return *status;
  if (rotate) return rotateTurnSecret();
  auto secret = ensureTurnSecret();
  if (reported(secret)) return 1;
  std::printf("%s\n", secret->c_str());
  return 0;
}

int turnEnvCommand(const Args& args) {
  bool asJson = false;
  if (auto status = scanSwitches(args, {"--json"}, "usage: kelvra-run turn env [--json]", asJson)) return *status;
  auto state = readTurnState();
  if (!state) {
    printError("no TURN server configured; run `kelvra-run turn serve` first");
    return 1;
  }
  auto secret = readTurnSecret();
  if (reported(secret)) return 1;
  std::string urls = join(state->URLs, ",");
  if (asJson) {
    // nlohmann::json keeps members in byte order of their names.
    return printJson({{"RD_TURN_URL", urls}, {"RD_TURN_SECRET", *secret}, {"RD_STUN_URL", state->STUNURL},
                      {"realm", state->Realm}, {"public_ip", state->PublicIP}, {"pid", state->PID}});
  }
  std::printf("export RD_TURN_URL=%s\n", shellQuote(urls).c_str());
  std::printf("export RD_TURN_SECRET=%s\n", shellQuote(*secret).c_str());
  if (!state->STUNURL.empty()) std::printf("export RD_STUN_URL=%s\n", shellQuote(state->STUNURL).c_str());
  return 0;
}

int turnCredentialsCommand(const Args& args) {
  std::chrono::nanoseconds ttl = turnEnvDuration("KELVRA_TURN_TTL", kDefaultTurnTTL);
  FlagSet flags("turn credentials");
  flags.var(std::make_unique<TurnDurationFlag>(&ttl), "ttl", "credential `duration` (e.g. 1h, 600s or 600)");
  std::string* user = flags.stringFlag("user", "kelvra", "user id embedded in the username");
  std::string* secretFlag = flags.stringFlag("secret", "", "shared secret (default: the persisted one)");
  bool* asJson = flags.boolFlag("json", false, "print a JSON object instead of plain lines");
  if (auto parsed = flags.parse(args); !parsed) return FlagSet::isHelp(parsed.error()) ? 0 : 2;

  Result<std::string> secret = trim(*secretFlag);
  if (secret->empty()) secret = ensureTurnSecret();
  if (reported(secret)) return 1;
  Credentials minted = mintCredentials(*secret, *user, ttl);
  if (*asJson)
    return printJson({{"username", minted.username}, {"password", minted.password}, {"ttl", minted.ttl.count()}});
  std::printf("username: %s\npassword: %s\n", minted.username.c_str(), minted.password.c_str());
  return 0;
}

}  // namespace turn
