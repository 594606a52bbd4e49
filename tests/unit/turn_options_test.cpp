/*
 * Checks how the relay's settings are put together from built-in defaults, environment variables,
 * command-line flags and the stored secret. The parsers for integers, durations and log levels
 * come first, since the option and flag tests rest on their rules for trimming and falling back.
 * The later tests clear the environment with CleanTurnEnv and only then set the variables they
 * need, so that order matters. Flag tests build a FlagSet over a TurnServeFlags: building it fills
 * the struct from the environment, and parsing then overwrites single fields.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "common/fs.h"
#include "common/text.h"
#include "support/test_support.h"
#include "turn/files.h"
#include "turn/options.h"
#include "turn/public_ip.h"

using namespace turn;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(TurnEnvInt, TrimmedDecimalOrTheFallback) {
  // The whole trimmed text must be one decimal number that fits an int, or the fallback applies.
  // "010" is 10 and not octal; 0 and -5 are readable numbers and are returned as they are, without
  // a range check.
  const std::pair<std::optional<std::string>, int> cases[] = {
      {std::nullopt, 3478}, {"", 3478},       {" \t", 3478},   {"4000", 4000},   {" 4000\n", 4000},
      {"+12", 12},          {"-5", -5},       {"0", 0},        {"010", 10},      {"abc", 3478},
      {"4000x", 3478},      {"0x10", 3478},   {"1e3", 3478},   {"4 000", 3478},  {"--5", 3478},
      {"+", 3478},          {"99999999999", 3478},
  };
  for (const auto& [value, want] : cases) {
    // Lives for one round of the loop; an empty optional stands for an unset variable.
    ScopedEnv env("KELVRA_TURN_PORT", value);
    EXPECT_EQ(turnEnvInt("KELVRA_TURN_PORT", 3478), want) << value.value_or("(unset)");
  }
}

TEST(TurnEnvDuration, ParsedOrTheFallback) {
  // A bare number counts as seconds, and a negative duration is passed through. Text that cannot
  // be parsed gives the fallback silently, whereas parseTurnDuration reports an error.
  const std::pair<std::optional<std::string>, nanoseconds> cases[] = {
      {std::nullopt, 1h}, {"", 1h}, {"soon", 1h}, {" 90s ", 90s}, {"600", 600s}, {"-1m", -1min},
  };
  for (const auto& [value, want] : cases) {
    ScopedEnv env("KELVRA_TURN_TTL", value);
    EXPECT_EQ(turnEnvDuration("KELVRA_TURN_TTL", 1h), want) << value.value_or("(unset)");
  }
}

TEST(ParseTurnDuration, LiteralsThenWholeSeconds) {
  // Two forms are accepted: a whole number of seconds, or numbers with units that are added up.
  // "1.5h" is 1.5 x 3600 s = 90 min. The magnitude 9223372036854775808 ns is accepted only with a
  // minus sign, since INT64_MAX is one less, so the parser cannot simply build a positive value
  // and negate it.
  const std::pair<const char*, nanoseconds> cases[] = {
      {"600", 600s},
      {"1h", 1h},
      {" 90s\n", 90s},
      {"-5", -5s},
      {"+7", 7s},
      {"0", 0s},
      {"-0", 0s},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"-10m", -10min},
      {"+10m", 10min},
      {"2h45m30.5s", 2h + 45min + 30500ms},
      {"1m1h", 61min},  // units in any order add up
      {".5s", 500ms},
      {"1.s", 1s},
      {"500ms", 500ms},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},  // micro sign
      {"1\xCE\xBCs", 1us},  // Greek mu
      {"3ns", 3ns},
      {"1.0000000001s", 1s},  // below a nanosecond is dropped
      {"0.1234567890123456789012345h", 444444440444ns},  // digits past 63 bits ignored
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
      {"-2562047h47m16.854775808s", nanoseconds(INT64_MIN)},
      {"9223372036", 9223372036s},  // the most whole seconds that fit
  };
  for (const auto& [text, want] : cases) {
    auto got = parseTurnDuration(text);
    ASSERT_TRUE(got) << text << ": " << got.error().message;
    // Compares raw nanosecond counts, so a failure prints plain numbers.
    EXPECT_EQ(got->count(), want.count()) << text;
  }
}

TEST(ParseTurnDuration, Errors) {
  // The message quotes the trimmed text with its quotes escaped. A sign may stand only once, in
  // front of the whole value, so "1h-5m" fails. 2562048h is 9223372800 s, more than the 9223372036
  // whole seconds that 64-bit nanoseconds can hold.
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty duration"},
      {" \t\n", "empty duration"},
      {"abc", "invalid duration \"abc\""},
      {" soon ", "invalid duration \"soon\""},
      {"1.5", "invalid duration \"1.5\""},  // a fraction needs a unit
      {"1 h", "invalid duration \"1 h\""},
      {"1hh", "invalid duration \"1hh\""},
      {"1d", "invalid duration \"1d\""},
      {"h", "invalid duration \"h\""},
      {".s", "invalid duration \".s\""},
      {"-", "invalid duration \"-\""},
      {"+-5", "invalid duration \"+-5\""},
      {"1h-5m", "invalid duration \"1h-5m\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"2562048h", "invalid duration \"2562048h\""},
      {"9223372037", "invalid duration \"9223372037\""},  // seconds beyond the span's range
      {"a\"b", "invalid duration \"a\\\"b\""},
  };
  for (const auto& [text, message] : cases) {
    auto got = parseTurnDuration(text);
    ASSERT_FALSE(got) << text << " gave " << got->count();
    EXPECT_EQ(got.error().message, message);
  }
}

TEST(TurnDurationString, CanonicalTextThatParsesBack) {
  // From one second up, the text starts at the largest unit needed and then goes on down to
  // seconds even when they are zero: 1h + 5s gives "1h0m5s". Below a second a single unit is used,
  // with a fraction if needed: 1100 ns gives 1.1 of the micro unit.
  const std::pair<nanoseconds, const char*> cases[] = {
      {0s, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {500ms, "500ms"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {10min, "10m0s"},
      {1h, "1h0m0s"},
      {1h + 5s, "1h0m5s"},
      {2h + 45min + 30500ms, "2h45m30.5s"},
      {1s + 1ns, "1.000000001s"},
      {-10min, "-10m0s"},
      {-1ns, "-1ns"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(durationText(d), want) << d.count();
    // Rendering must lose nothing: each text has to parse back to the same nanosecond, at both
    // ends of the range too.
    EXPECT_EQ(parseTurnDuration(want).value(), d) << want;
  }
}

TEST(TurnDurationFlag, ParsesRendersAndListsItsDefault) {
  // Declared before the flag set because the flag keeps a pointer to it; its value at this point
  // is what the usage text lists as the default.
  nanoseconds ttl = kDefaultTurnTTL;
  FlagSet fs("turn credentials");
  std::ostringstream out;
  fs.setOutput(out);
  fs.var(std::make_unique<TurnDurationFlag>(&ttl), "ttl", "credential lifetime");

  fs.usage();
  EXPECT_EQ(out.str(), "Usage of turn credentials:\n  -ttl duration\n    \tcredential lifetime (default 1h0m0s)\n");
  // "90" takes the bare seconds form, and the -ttl=1.5h below the one with units. One or two
  // dashes, and a value after a blank or after "=", all work.
  ASSERT_TRUE(fs.parse({"--ttl", "90"}));
  EXPECT_EQ(ttl, 90s);
  ASSERT_TRUE(fs.parse({"-ttl=1.5h"}));
  EXPECT_EQ(ttl, 90min);

  // Empties the captured usage text; the error itself is checked through the returned message.
  out.str("");
  auto bad = fs.parse({"-ttl", "soon"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid value \"soon\" for flag -ttl: invalid duration \"soon\"");
  // The value is still the 90 minutes set by the last good parse, so the flag must assign only
  // after parsing has succeeded.
  EXPECT_EQ(ttl, 90min) << "a rejected value leaves the last one";

  EXPECT_EQ(TurnDurationFlag(nullptr).string(), "") << "an unset reference";
  EXPECT_EQ(TurnDurationFlag(&ttl).string(), "1h30m0s");
}

TEST(TurnLogLevel, NamesAndTheFallbackToError) {
  // Names are trimmed and matched without regard to case. Anything unknown, "0" included, means
  // Error rather than Disabled, so a typing mistake does not silence the relay.
  const std::pair<const char*, LogLevel> cases[] = {
      {"off", LogLevel::Disabled},   {"None", LogLevel::Disabled}, {"SILENT", LogLevel::Disabled},
      {"disable", LogLevel::Disabled}, {" disabled ", LogLevel::Disabled},
      {"error", LogLevel::Error},    {"", LogLevel::Error},        {"verbose", LogLevel::Error},
      {"0", LogLevel::Error},        {"warn", LogLevel::Warn},     {" WARNING\t", LogLevel::Warn},
      {"Info", LogLevel::Info},      {"debug", LogLevel::Debug},   {"TRACE", LogLevel::Trace},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(turnLogLevel(name), want) << quote(name);
}

TEST(DefaultTurnOptions, BuiltInDefaultsAndThePersistedSecret) {
  CleanTurnEnv env;
  ScopedEnv ip("KELVRA_TURN_PUBLIC_IP", " 203.0.113.7 ");
  // Must have no effect here: the options have to carry the secret from the file, as the
  // comparison below shows. The serve flags, in contrast, do read this variable.
  ScopedEnv secret("KELVRA_TURN_SECRET", "not-for-the-autostart");
  auto o = defaultTurnOptions(nullptr);
  ASSERT_TRUE(o) << o.error().message;
  ASSERT_TRUE(o->PublicIP);
  EXPECT_EQ(o->PublicIP->to_string(), "203.0.113.7");
  // With no realm given, the text of the public address takes its place.
  EXPECT_EQ(o->Realm, "203.0.113.7");
  EXPECT_EQ(o->BindIP, "");
  EXPECT_EQ(o->Secret, readFile(turnSecretPath()).value()) << "created and persisted";
  EXPECT_EQ(o->Secret.size(), 43u);
  EXPECT_EQ(o->Port, 3478);
  EXPECT_EQ(o->TLSPort, 5349);
  EXPECT_EQ(o->MinPort, 49160);
  EXPECT_EQ(o->MaxPort, 49200);
  EXPECT_EQ(o->Quota, 100);
  EXPECT_TRUE(o->EnableTCP);
  EXPECT_FALSE(o->EnableTLS);
  EXPECT_EQ(o->CertFile, "");
  EXPECT_EQ(o->LogLevel, LogLevel::Error);
  EXPECT_FALSE(o->AllowLoopbackPeers);

  // The second call must find the file the first one wrote; a fresh secret each time would
  // invalidate credentials derived from the earlier one.
  auto again = defaultTurnOptions(nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Secret, o->Secret);
}

TEST(DefaultTurnOptions, EnvironmentOverridesAndUnreadableNumbers) {
  CleanTurnEnv env;
  ScopedEnv ip("KELVRA_TURN_PUBLIC_IP", "2001:db8::5");
  ScopedEnv realm("KELVRA_TURN_REALM", " example.org ");
  ScopedEnv bind("KELVRA_TURN_BIND", " 127.0.0.1\n");
  ScopedEnv port("KELVRA_TURN_PORT", " 4000 ");
  // An unreadable number does not fail the call; the built-in 5349 stands, as checked below.
  ScopedEnv tls("KELVRA_TURN_TLS_PORT", "abc");
  ScopedEnv minPort("KELVRA_TURN_MIN_PORT", "50000");
  ScopedEnv maxPort("KELVRA_TURN_MAX_PORT", "50010");
  ScopedEnv quota("KELVRA_TURN_QUOTA", "0");
  // Needs both trimming and a match without regard to case to count as yes.
  ScopedEnv loopback("KELVRA_TURN_ALLOW_LOOPBACK_PEERS", " Yes");
  auto o = defaultTurnOptions(nullptr);
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(o->PublicIP->to_string(), "2001:db8::5");
  EXPECT_EQ(o->Realm, "example.org");
  EXPECT_EQ(o->BindIP, "127.0.0.1");
  EXPECT_EQ(o->Port, 4000);
  EXPECT_EQ(o->TLSPort, 5349);
  EXPECT_EQ(o->MinPort, 50000);
  EXPECT_EQ(o->MaxPort, 50010);
  EXPECT_EQ(o->Quota, 0) << "0 is a value, it disables the quota";
  EXPECT_TRUE(o->AllowLoopbackPeers);
}

TEST(DefaultTurnOptions, DiscoveryFallsBackToALocalAddress) {
  CleanTurnEnv env;  // no public IP given, no STUN server configured
  auto o = defaultTurnOptions(nullptr);
  ASSERT_TRUE(o) << o.error().message;
  // The expected address is computed by the same function instead of being written down, since it
  // depends on the machine.
  EXPECT_EQ(*o->PublicIP, localIPv4());
  EXPECT_EQ(o->Realm, localIPv4().to_string());
}

TEST(DefaultTurnOptions, AnInvalidPublicIPStopsBeforeTheSecret) {
  CleanTurnEnv env;
  ScopedEnv ip("KELVRA_TURN_PUBLIC_IP", "nope");
  auto o = defaultTurnOptions(nullptr);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message, "invalid public IP \"nope\"");
  // The address has to be checked before the secret is created, so a refused configuration leaves
  // no file behind.
  EXPECT_FALSE(pathExists(turnSecretPath()));
}

TEST(DefaultTurnOptions, ASecretThatCannotBeStoredIsTheError) {
  CleanTurnEnv env;
  ScopedEnv ip("KELVRA_TURN_PUBLIC_IP", "203.0.113.7");
  // Puts a file where the directory belongs, so the secret can be neither read nor created. The
  // storage error then comes through unchanged, with no prefix of its own.
  ASSERT_TRUE(writeFile(turnDir(), "a file where the directory belongs"));
  auto o = defaultTurnOptions(nullptr);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message, "open " + turnDir() + ": Not a directory");
}

// The values a fresh flag set starts from.
TurnServeFlags defaults() {
  TurnServeFlags f;
  // The returned flag set is dropped on purpose: building it has already written the defaults into
  // f, and no parse is needed to see them.
  newTurnServeFlags(f);
  return f;
}

TEST(TurnServeFlags, FlagsWinOverTheEnvironmentWhichWinsOverDefaults) {
  // The pointer to member lets one loop check all these flags: f.*c.field picks the field that
  // belongs to the flag. A new integer flag needs just another row.
  struct IntFlag {
    const char* flag;
    const char* var;
    int builtIn;
    int TurnServeFlags::*field;
  };
  const IntFlag ints[] = {
      {"port", "KELVRA_TURN_PORT", 3478, &TurnServeFlags::port},
      {"tls-port", "KELVRA_TURN_TLS_PORT", 5349, &TurnServeFlags::tlsPort},
      {"min-port", "KELVRA_TURN_MIN_PORT", 49160, &TurnServeFlags::minPort},
      {"max-port", "KELVRA_TURN_MAX_PORT", 49200, &TurnServeFlags::maxPort},
      {"max-allocations", "KELVRA_TURN_QUOTA", 100, &TurnServeFlags::quota},
      {"threads", "KELVRA_TURN_THREADS", 0, &TurnServeFlags::threads},
  };
  for (const IntFlag& c : ints) {
    // Made anew for each flag, so a variable set for one cannot reach the next.
    CleanTurnEnv env;
    {
      TurnServeFlags f;
      FlagSet fs = newTurnServeFlags(f);
      ASSERT_TRUE(fs.parse({}));
      EXPECT_EQ(f.*c.field, c.builtIn) << c.flag;
    }
    // An unreadable variable counts as unset, so the built-in default shows through.
    ScopedEnv bad(c.var, "abc");
    EXPECT_EQ(defaults().*c.field, c.builtIn) << c.flag;
    // Set on top of the unreadable value for the same variable; the two guards end in reverse
    // order when the round is over.
    ScopedEnv set(c.var, " 4000 ");
    {
      TurnServeFlags f;
      FlagSet fs = newTurnServeFlags(f);
      ASSERT_TRUE(fs.parse({}));
      EXPECT_EQ(f.*c.field, 4000) << c.flag;
      // A second parse on the same set: the flag's 4100 replaces the 4000 taken from the
      // environment.
      ASSERT_TRUE(fs.parse({std::string("--") + c.flag, "4100"}));
      EXPECT_EQ(f.*c.field, 4100) << c.flag;
    }
  }

  struct StringFlag {
    const char* flag;
    const char* var;
    std::string TurnServeFlags::*field;
  };
  const StringFlag strings[] = {
      {"public-ip", "KELVRA_TURN_PUBLIC_IP", &TurnServeFlags::publicIP},
      {"bind", "KELVRA_TURN_BIND", &TurnServeFlags::bindIP},
      {"realm", "KELVRA_TURN_REALM", &TurnServeFlags::realm},
      {"secret", "KELVRA_TURN_SECRET", &TurnServeFlags::secret},
      {"cert", "KELVRA_TURN_CERT", &TurnServeFlags::certFile},
      {"key", "KELVRA_TURN_KEY", &TurnServeFlags::keyFile},
  };
  for (const StringFlag& c : strings) {
    CleanTurnEnv env;
    EXPECT_EQ(defaults().*c.field, "") << c.flag;
    ScopedEnv set(c.var, "  from-env\t");
    TurnServeFlags f;
    FlagSet fs = newTurnServeFlags(f);
    // Checked before any parse, so the trimmed value must have come in while the flag set was
    // built.
    EXPECT_EQ(f.*c.field, "from-env") << c.flag;
    // The blanks are part of a single argument. Values from the environment are trimmed, those
    // given as flags are not.
    ASSERT_TRUE(fs.parse({std::string("-") + c.flag + "= from-flag "}));
    EXPECT_EQ(f.*c.field, " from-flag ") << c.flag << ": a flag value is kept as given";
  }
}

TEST(TurnServeFlags, BooleansAndTheLogLevel) {
  CleanTurnEnv env;
  {
    TurnServeFlags f;
    FlagSet fs = newTurnServeFlags(f);
    ASSERT_TRUE(fs.parse({}));
    EXPECT_FALSE(f.noTCP);
    EXPECT_FALSE(f.selfSign);
    EXPECT_FALSE(f.allowLoopbackPeers);
    EXPECT_EQ(f.logLevel, "error");
    // "rest" is no flag, so it ends up in args() instead of causing an error.
    ASSERT_TRUE(fs.parse({"--no-tcp", "-tls-self-signed", "--allow-loopback-peers", "--log-level=debug", "rest"}));
    EXPECT_TRUE(f.noTCP);
    EXPECT_TRUE(f.selfSign);
    EXPECT_TRUE(f.allowLoopbackPeers);
    EXPECT_EQ(turnLogLevel(f.logLevel), LogLevel::Debug);
    EXPECT_EQ(fs.args(), std::vector<std::string>{"rest"});
  }
  ScopedEnv loopback("KELVRA_TURN_ALLOW_LOOPBACK_PEERS", "1");
  TurnServeFlags f;
  FlagSet fs = newTurnServeFlags(f);
  EXPECT_TRUE(f.allowLoopbackPeers) << "the environment sets the default";
  // An explicit =false is needed here, because the environment has already made true the default.
  ASSERT_TRUE(fs.parse({"--allow-loopback-peers=false"}));
  EXPECT_FALSE(f.allowLoopbackPeers);
}

TEST(TurnServeFlags, UsageListingAndErrors) {
  CleanTurnEnv env;
  // Shows that the listing prints the default in force, 4000, and not the built-in 3478.
  ScopedEnv port("KELVRA_TURN_PORT", "4000");
  TurnServeFlags f;
  FlagSet fs = newTurnServeFlags(f);
  std::ostringstream out;
  fs.setOutput(out);
  // A request for help comes back as an error, so the caller stops as it would for a bad flag;
  // isHelp tells the two apart. The listing is sorted by name and shows no default for values that
  // are false, empty or 0, which is why -threads has none.
  auto help = fs.parse({"--help"});
  ASSERT_FALSE(help);
  EXPECT_TRUE(FlagSet::isHelp(help.error()));
  EXPECT_EQ(out.str(),
            "Usage of turn serve:\n"
            "  -allow-loopback-peers\n"
            "    \tallow relaying to peers on loopback addresses (local tests)\n"
            "  -bind string\n"
            "    \tlocal address to bind\n"
            "  -cert string\n"
            "    \tTLS certificate (PEM)\n"
            "  -key string\n"
            "    \tTLS private key (PEM)\n"
            "  -log-level string\n"
            "    \trelay log level (off, error, warn, info, debug, trace) (default \"error\")\n"
            "  -max-allocations int\n"
            "    \tper-IP allocation quota (default 100)\n"
            "  -max-port int\n"
            "    \tlast relay port (default 49200)\n"
            "  -min-port int\n"
            "    \tfirst relay port (default 49160)\n"
            "  -no-tcp\n"
            "    \tdisable the TCP listener\n"
            "  -port int\n"
            "    \tUDP/TCP listening port (default 4000)\n"
            "  -public-ip string\n"
            "    \tpublic IP peers should send media to\n"
            "  -realm string\n"
            "    \tauthentication realm\n"
            "  -secret string\n"
            "    \tshared secret\n"
            "  -threads int\n"
            "    \tevent-loop threads; 0: one per core, at most 8\n"
            "  -tls-port int\n"
            "    \tTLS listening port (default 5349)\n"
            "  -tls-self-signed\n"
            "    \tgenerate a self-signed TLS certificate\n");

  out.str("");
  auto bad = fs.parse({"--port", "abc"});
  ASSERT_FALSE(bad);
  EXPECT_FALSE(FlagSet::isHelp(bad.error()));
  // Compares the first line alone, so whatever is printed after it does not matter here.
  EXPECT_EQ(out.str().substr(0, out.str().find('\n')), "invalid value \"abc\" for flag -port: parse error");
}
