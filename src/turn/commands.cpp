/*
 * Carries out `kelvra-run turn` by handing the words after the subcommand to its handler and
 * returning that handler's exit status. Serving collects its settings in stages, from flags
 * through public address and secret to TLS files, and only then starts the relay, prints the
 * banner and blocks until the context is cancelled. Status relies on the files in the TURN
 * directory instead of a live connection, so it works from a separate process.
 */
#include "turn/commands.h"

#include <cstdio>

#include "common/signal_context.h"
#include "common/standard_streams.h"
#include "common/text.h"
#include "turn/cert.h"
#include "turn/credential_commands.h"
#include "turn/options.h"
#include "turn/public_ip.h"
#include "turn/relay.h"

namespace turn {

namespace {

// Shared by the help text and the start-up banner.
const char* const kTitle = "embedded STUN/TURN server (kelvra-run's relay library, on Boost.Asio)";

}  // namespace

void printTurnHelp();
int turnServe(SignalContext* ctx, const std::vector<std::string>& args);
void printTurnBanner(const TurnOptions& opts, const EmbeddedTurn& relay);
int turnStatus();

// The defaults are filled in by printf, so its arguments must keep the order of the conversions in
// the text: title, port, TLS port, first and last relay port, quota, directory. A new conversion
// in the middle needs its argument at the matching place.
void printTurnHelp() {
  std::printf(
      "kelvra-run turn - %s\n"
      "\n"
      "Usage:\n"
      "  kelvra-run turn serve [flags]     run the STUN/TURN server in the foreground\n"
      "  kelvra-run turn status            show the configured/running server\n"
      "  kelvra-run turn env [--json]      print RD_TURN_* variables for the server\n"
      "  kelvra-run turn secret [--new]    print (or rotate) the shared secret\n"
      "  kelvra-run turn credentials       mint a time-limited username/password pair\n"
      "  kelvra-run turn path              print the configuration directory\n"
      "\n"
      "Serve flags:\n"
      "  --public-ip <IP>     address peers should send media to (default: STUN probe)\n"
      "  --bind <IP>          local address to bind (default: all interfaces)\n"
      "  --port <PORT>        UDP/TCP port (default %d)\n"
      "  --tls-port <PORT>    TLS port (default %d)\n"
      "  --realm <REALM>      authentication realm (default: the public IP)\n"
      "  --secret <SECRET>    shared secret (default: the persisted one)\n"
      "  --min-port <PORT>    first relay port (default %d)\n"
      "  --max-port <PORT>    last relay port (default %d)\n"
      "  --no-tcp             disable the TCP listener\n"
      "  --cert <FILE>        TLS certificate; enables the TLS listener\n"
      "  --key <FILE>         TLS private key\n"
      "  --tls-self-signed    generate a self-signed certificate for TLS\n"
      "  --max-allocations N  per-IP allocation quota, 0 disables (default %d)\n"
      "  --threads N          event-loop threads (default: the cores, at most 8)\n"
      "  --log-level <LEVEL>  disable, error, warn, info, debug, trace (default error)\n"
      "\n"
      "Credentials flags:\n"
      "  --ttl <DURATION>     credential lifetime, e.g. 1h, 600s or 600 (default 1h)\n"
      "  --user <ID>          user id embedded in the username (default kelvra)\n"
      "  --secret <SECRET>    shared secret (default: the persisted one)\n"
      "  --json               print a JSON object instead of plain lines\n"
      "\n"
      "Every flag also has an environment variable (KELVRA_TURN_PUBLIC_IP, KELVRA_TURN_BIND,\n"
      "KELVRA_TURN_PORT, KELVRA_TURN_TLS_PORT, KELVRA_TURN_REALM, KELVRA_TURN_SECRET,\n"
      "KELVRA_TURN_MIN_PORT, KELVRA_TURN_MAX_PORT, KELVRA_TURN_QUOTA, KELVRA_TURN_CERT,\n"
      "KELVRA_TURN_KEY, KELVRA_TURN_THREADS); flags win over the environment.\n"
      "\n"
      "The server speaks STUN and TURN on the same port and authenticates with the\n"
      "TURN REST scheme, so the credentials minted by the remote desktop server\n"
      "(remote_desktop.config.turn_credentials) are accepted as-is.\n"
      "\n"
      "`kelvra-run -m remote_desktop` starts this server automatically unless\n"
      "KELVRA_TURN_AUTOSTART=0 is set or a TURN server is already configured.\n"
      "\n"
      "State: %s\n",
      kTitle, kDefaultTurnPort, kDefaultTurnTLSPort, kDefaultTurnMinPort, kDefaultTurnMaxPort,
      kDefaultTurnQuota, turnDir().c_str());
}

int runTurnCommand(SignalContext* ctx, const std::vector<std::string>& args) {
  if (args.empty()) {
    printTurnHelp();
    return 0;
  }
  const std::string& first = args[0];
  // The empty case has returned above, so begin() + 1 is valid; with a single word `rest` is
  // simply empty.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (first == "-h" || first == "--help" || first == "help") {
    printTurnHelp();
    return 0;
  }
  if (first == "serve" || first == "start" || first == "run") return turnServe(ctx, rest);
  if (first == "status") return turnStatus();
  if (first == "path") {
    std::printf("%s\n", turnDir().c_str());
    return 0;
  }
  if (first == "secret") return turnSecretCommand(rest);
  if (first == "env") return turnEnvCommand(rest);
  if (first == "credentials" || first == "cred") return turnCredentialsCommand(rest);
  // An unknown word gets the full help as well, but unlike a request for help it ends with the
  // usage status 2.
  printError("unknown turn subcommand " + quote(first));
  printTurnHelp();
  return 2;
}

int turnServe(SignalContext* ctx, const std::vector<std::string>& args) {
  TurnServeFlags f;
  FlagSet flags = newTurnServeFlags(f);
  // The parser reports a request for help as an error too, so isHelp separates status 0 from a
  // real usage error.
  if (auto parsed = flags.parse(args); !parsed) return FlagSet::isHelp(parsed.error()) ? 0 : 2;
  // serve takes flags only; the first leftover word is named in the message.
  if (!flags.args().empty()) {
    printError("unexpected argument " + quote(flags.args()[0]));
    return 2;
  }
  // The address is settled first because the realm may be derived from it further down.
  auto publicIP = resolvePublicIP(ctx, f.publicIP);
  if (!publicIP) {
    printError(publicIP.error().message);
    return 1;
  }
  std::string secret = trim(f.secret);
  // A --secret of nothing but blanks counts as not given. The persisted secret is consulted, and
  // created if need be, only in that case, so an explicit one leaves the stored file alone.
  if (secret.empty()) {
    auto persisted = ensureTurnSecret();
    if (!persisted) {
      printError(persisted.error().message);
      return 1;
    }
    secret = *persisted;
  }
  TurnOptions opts;
  opts.PublicIP = *publicIP;
  opts.BindIP = trim(f.bindIP);
  opts.Port = f.port;
  opts.TLSPort = f.tlsPort;
  opts.Realm = trim(f.realm);
  // With no realm given, a change of public address changes the realm as well.
  if (opts.Realm.empty()) opts.Realm = publicIP->to_string();
  opts.Secret = secret;
  opts.MinPort = f.minPort;
  opts.MaxPort = f.maxPort;
  opts.EnableTCP = !f.noTCP;
  opts.Quota = f.quota;
  opts.LogLevel = turnLogLevel(f.logLevel);
  opts.AllowLoopbackPeers = f.allowLoopbackPeers;
  opts.Threads = f.threads;
  bool haveCert = !f.certFile.empty(), haveKey = !f.keyFile.empty();
  // One without the other is a usage error, hence 2 where the failures around it return 1.
  if (haveCert != haveKey) {
    printError("--cert and --key must be given together");
    return 2;
  }
  // Given files win over --tls-self-signed, which is then ignored. With neither, EnableTLS is not
  // set here and the TLS port in `opts` does not appear in the banner.
  if (haveCert) {
    opts.EnableTLS = true;
    opts.CertFile = f.certFile;
    opts.KeyFile = f.keyFile;
  } else if (f.selfSign) {
    auto cert = ensureSelfSignedCert();
    if (!cert) {
      printError(cert.error().message);
      return 1;
    }
    opts.EnableTLS = true;
    opts.CertFile = cert->certFile;
    opts.KeyFile = cert->keyFile;
    printError("using a self-signed TLS certificate; browsers reject it unless it is trusted");
  }
  auto relay = startEmbeddedTurn(ctx, opts);
  if (!relay) {
    printError(relay.error().message);
    return 1;
  }
  // Printed only once the relay has started, because the URLs, realm and secret shown come from
  // the relay itself. The outer * unwraps the result and the inner one the handle.
  printTurnBanner(opts, **relay);
  // The process now blocks for a long time, and output buffered for a pipe or a log file would
  // stay unseen until it ended.
  flushStandardOutput();
  // An hour without cancellation just begins the next wait, so the loop ends only when `ctx` is
  // cancelled.
  while (!ctx->waitCancelled(std::chrono::hours(1))) {
  }
  std::printf("kelvra-run: shutting down the TURN server\n");
  flushStandardOutput();
  (void)(*relay)->Close();
  return 0;
}

void printTurnBanner(const TurnOptions& opts, const EmbeddedTurn& relay) {
  // An empty bind address stands for all interfaces and is shown as 0.0.0.0.
  std::string host = opts.BindIP.empty() ? "0.0.0.0" : opts.BindIP;
  std::vector<std::string> listeners{strprintf("udp %s:%d", host.c_str(), opts.Port)};
  if (opts.EnableTCP) listeners.push_back(strprintf("tcp %s:%d", host.c_str(), opts.Port));
  if (opts.EnableTLS) listeners.push_back(strprintf("tls %s:%d", host.c_str(), opts.TLSPort));
  std::string rule(46, '-');
  // The ports to open, by protocol. With port 5000, TLS port 5001, relay ports 6000 to 6100 and
  // both TCP and TLS enabled, this ends as "UDP 5000, UDP 6000-6100, TCP 5000, TCP 5001".
  std::string forward = strprintf("UDP %d, UDP %d-%d", opts.Port, opts.MinPort, opts.MaxPort);
  if (opts.EnableTCP) forward += strprintf(", TCP %d", opts.Port);
  if (opts.EnableTLS) forward += strprintf(", TCP %d", opts.TLSPort);
  std::printf("\n  kelvra-run %s\n", kTitle);
  std::printf("  %s\n", rule.c_str());
  std::printf("  public IP   : %s\n", relay.state.PublicIP.c_str());
  std::printf("  realm       : %s\n", relay.realm.c_str());
  std::printf("  listeners   : %s\n", join(listeners, ", ").c_str());
  std::printf("  relay ports : %d-%d\n", opts.MinPort, opts.MaxPort);
  std::printf("  secret file : %s\n", turnSecretPath().c_str());
  std::printf("  state file  : %s\n", turnStatePath().c_str());
  std::printf("  %s\n", rule.c_str());
  std::printf("  Start the remote desktop server with:\n\n");
  // The URLs are joined by a bare comma here because they form one variable's value, while the
  // listeners above are spaced for reading.
  std::printf("    RD_TURN_URL=%s \\\n", quote(join(relay.urls, ",")).c_str());
  std::printf("    RD_TURN_SECRET=%s \\\n", quote(relay.secret).c_str());
  std::printf("    RD_STUN_URL=%s \\\n", quote(relay.stunURL).c_str());
  std::printf("    kelvra-run -m remote_desktop\n\n");
  std::printf("  Forward on your router: %s\n\n", forward.c_str());
}

int turnStatus() {
  std::printf("config dir:  %s\n", turnDir().c_str());
  // Only reads the secret; unlike serving, asking for the status never generates one.
  bool haveSecret = readTurnSecret().has_value();
  std::printf("secret:      %s (%s)\n", turnSecretPath().c_str(), haveSecret ? "present" : "not generated yet");
  auto state = readTurnState();
  // A missing state file is an ordinary answer and gives status 0; other read errors fall through
  // to the next branch and give 1.
  if (!state && state.error().code == std::errc::no_such_file_or_directory) {
    std::printf("server:      not running (no state file)\n");
    return 0;
  }
  if (!state) {
    std::printf("server:      unknown (the state file is malformed)\n");
    printError(state.error().message);
    return 1;
  }
  // The file can outlive its server, so the recorded process is looked up. Either way the lines
  // below still print what the file holds, which for a stale one describes the last server, and
  // the status is 0.
  if (processAlive(state->PID))
    std::printf("server:      running (pid %d, started %s)\n", state->PID, state->Started.c_str());
  else
    std::printf("server:      not running (stale state file, pid %d)\n", state->PID);
  std::printf("public IP:   %s\n", state->PublicIP.c_str());
  std::printf("realm:       %s\n", state->Realm.c_str());
  std::printf("urls:        %s\n", join(state->URLs, ", ").c_str());
  if (!state->STUNURL.empty()) std::printf("stun:        %s\n", state->STUNURL.c_str());
  return 0;
}

}  // namespace turn
