#pragma once
// `kelvra-run turn secret | env | credentials`: the shared secret and what others need
// to reach a relay, without reading the TURN directory by hand. Each returns the exit
// status: 0 success, 1 a failure while working, 2 a usage error; errors are printed here.
#include <string>
#include <vector>

namespace turn {

// Prints the persisted secret (creating it on first use); -n/--new/--rotate replaces
// it with a new one first. A running relay keeps the old secret until restarted.
int turnSecretCommand(const std::vector<std::string>& args);

// Prints `export RD_TURN_URL=...` lines for the relay in state.json, quoted for a POSIX
// shell, or with --json one object. The relay's liveness is not checked.
int turnEnvCommand(const std::vector<std::string>& args);

// Mints a time-limited username and password from the persisted secret (or --secret).
int turnCredentialsCommand(const std::vector<std::string>& args);

// `value` between single quotes, each ' inside written '\'' so that a POSIX shell reads
// the value back unchanged.
std::string shellQuote(const std::string& value);

}  // namespace turn
