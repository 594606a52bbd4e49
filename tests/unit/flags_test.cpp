/*
 * Checks a command-line flag set from definition through parsing to the text it prints. Most tests
 * build a Fixture, parse one argument list and then look at the values behind the returned
 * pointers, the remaining arguments, the error and the captured output. Flags have to be defined
 * before parse runs, and parsed values stay in the set, so the table tests build a new Fixture for
 * each case. The expected listing is one shared constant, which must change together with the
 * Fixture's flags.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "common/flags.h"

namespace {

using Args = std::vector<std::string>;

// A value of the caller's own type: accepts only "red" and "green".
class ColourValue : public FlagValue {
public:
  // Keeps the bare pointer without owning it, so the target string has to outlive this value.
  explicit ColourValue(std::string* target) : target_(target) {}
  // The check comes before the write, so a refused text leaves the target as it was; the error
  // text given here ends up after "for flag -colour: " in the parse error.
  Result<> set(std::string_view text) override {
    if (text != "red" && text != "green") return fail("no such colour");
    *target_ = std::string(text);
    return {};
  }
  // Gives the empty text when there is no target instead of dereferencing null.
  std::string string() const override { return target_ ? *target_ : ""; }

private:
  std::string* target_;
};

// A set like the commands build: every kind of flag, output captured.
struct Fixture {
  std::ostringstream out;
  // Members are initialised in declaration order, so the set must stand above the pointers below,
  // whose initialisers call it.
  FlagSet set{"turn serve"};
  std::string colour = "red";
  std::string* name = set.stringFlag("name", "", "who to greet");
  // The back-quoted word becomes the value's placeholder in the listing, "-host host", and the
  // quotes are dropped from the description.
  std::string* host = set.stringFlag("host", "0.0.0.0", "a `host` to bind");
  int* port = set.intFlag("port", 3478, "UDP/TCP listening port");
  int* quota = set.intFlag("quota", 0, "per-IP quota");
  bool* verbose = set.boolFlag("v", false, "verbose");
  // The line break inside the description checks that the listing indents the continuation line as
  // well.
  bool* tcp = set.boolFlag("tcp", true, "run the TCP\nlistener");

  Fixture() {
    set.setOutput(out);
    // Runs after colour has been given "red", which is the text the listing shows as the default.
    set.var(std::make_unique<ColourValue>(&colour), "colour", "the colour");
  }
};

// Flags are sorted by name, not by definition: colour is added last and listed first. Defaults of
// "", 0 and false are left out, and a string default is quoted. A boolean has no placeholder, and
// the one-letter -v has its description on the same line.
const char* const kListing =
    "Usage of turn serve:\n"
    "  -colour value\n"
    "    \tthe colour (default red)\n"
    "  -host host\n"
    "    \ta host to bind (default \"0.0.0.0\")\n"
    "  -name string\n"
    "    \twho to greet\n"
    "  -port int\n"
    "    \tUDP/TCP listening port (default 3478)\n"
    "  -quota int\n"
    "    \tper-IP quota\n"
    "  -tcp\n"
    "    \trun the TCP\n"
    "    \tlistener (default true)\n"
    "  -v\tverbose\n";

}  // namespace

TEST(FlagSet, ParsesDashesValuesAndStopsAtTheFirstNonFlag) {
  struct Case {
    Args args;
    int port;
    bool verbose, tcp;
    std::string name;
    Args rest;
  };
  // Integers take a base prefix: "0x10" gives 16, "010" is octal and gives 8, and a sign is
  // allowed, as in "-7" and "+8". "--" ends the flags and is itself dropped, whereas a lone "-"
  // counts as the first plain argument and stays in the rest.
  const Case cases[] = {
      {{}, 3478, false, true, "", {}},
      {{"-port", "4100"}, 4100, false, true, "", {}},
      {{"--port=4100"}, 4100, false, true, "", {}},
      {{"-port=0x10", "--v"}, 16, true, true, "", {}},
      {{"--port", "-7", "-port=+8"}, 8, false, true, "", {}},  // the last one wins
      {{"-port=010"}, 8, false, true, "", {}},                  // Go's base prefixes
      {{"-tcp=false", "-v=1"}, 3478, true, false, "", {}},
      // A boolean never takes the next argument: "false" ends the flags here.
      {{"-tcp", "false", "-v"}, 3478, false, true, "", {"false", "-v"}},
      {{"-name", "-x"}, 3478, false, true, "-x", {}},  // a value may look like a flag
      {{"-name=a=b"}, 3478, false, true, "a=b", {}},
      {{"-name="}, 3478, false, true, "", {}},
      {{"-v", "extra", "-port", "1"}, 3478, true, true, "", {"extra", "-port", "1"}},
      {{"--", "-v"}, 3478, false, true, "", {"-v"}},
      {{"-", "-v"}, 3478, false, true, "", {"-", "-v"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    std::string label = ::testing::PrintToString(c.args);
    ASSERT_TRUE(f.set.parse(c.args)) << label << ": " << f.out.str();
    EXPECT_EQ(*f.port, c.port) << label;
    EXPECT_EQ(*f.verbose, c.verbose) << label;
    EXPECT_EQ(*f.tcp, c.tcp) << label;
    EXPECT_EQ(*f.name, c.name) << label;
    EXPECT_EQ(f.set.args(), c.rest) << label;
    EXPECT_EQ(f.out.str(), "") << label;
  }
}

TEST(FlagSet, RecordsWhichFlagsWereGiven) {
  Fixture f;
  ASSERT_TRUE(f.set.parse({"-port=3478", "-colour", "green"}));
  EXPECT_TRUE(f.set.wasSet("port")) << "given, even with the default's value";
  EXPECT_FALSE(f.set.wasSet("v"));
  EXPECT_EQ(f.colour, "green");
  ASSERT_NE(f.set.lookup("colour"), nullptr);
  // The default's text is fixed at definition, so it still reads "red" after the variable has
  // become "green".
  EXPECT_EQ(f.set.lookup("colour")->defValue, "red");
  EXPECT_EQ(f.set.lookup("nope"), nullptr);
}

TEST(FlagSet, ErrorsPrintTheMessageThenTheUsageListing) {
  const std::pair<Args, std::string> cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--port=1", "--bogus=2"}, "flag provided but not defined: -bogus"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port=99999999999"}, "invalid value \"99999999999\" for flag -port: value out of range"},
      {{"-port=0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"-colour=blue"}, "invalid value \"blue\" for flag -colour: no such colour"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  // Flags are named with a single dash in the messages even when two were typed, as "--bogus=2"
  // shows. The output must be the message, a line break and the full listing.
  for (const auto& [args, message] : cases) {
    Fixture f;
    auto r = f.set.parse(args);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().message, message);
    EXPECT_FALSE(FlagSet::isHelp(r.error()));
    EXPECT_TRUE(FlagSet::isUsage(r.error()));
    EXPECT_EQ(f.out.str(), message + "\n" + kListing);
  }
}

TEST(FlagSet, ErrorKindsGoByCodeNotByText) {
  // An Error built by hand with an empty code must not be classified by its wording, even when
  // that equals the real message.
  EXPECT_FALSE(FlagSet::isHelp(Error{FlagSet::kHelpRequested, {}})) << "a message alike is not a help request";
  EXPECT_FALSE(FlagSet::isUsage(Error{"flag provided but not defined: -x", {}}));
}

TEST(FlagSet, HelpIsADistinctOutcomeUnlessDefined) {
  for (const char* h : {"-h", "-help", "--help", "--h"}) {
    Fixture f;
    // The help flag stands between two valid ones: what follows it must not be applied, so port
    // keeps 3478 instead of becoming 1.
    auto r = f.set.parse({"-v", h, "-port=1"});
    ASSERT_FALSE(r) << h;
    EXPECT_TRUE(FlagSet::isHelp(r.error())) << h;
    EXPECT_FALSE(FlagSet::isUsage(r.error())) << h;
    EXPECT_EQ(f.out.str(), kListing) << "only the listing, no error line";
    EXPECT_EQ(*f.port, 3478) << "parsing stopped at the help flag";
  }
  // Once the caller defines "h" itself, -h is an ordinary boolean and parse succeeds.
  Fixture f;
  bool* h = f.set.boolFlag("h", false, "host mode");
  ASSERT_TRUE(f.set.parse({"-h"}));
  EXPECT_TRUE(*h);
}

TEST(FlagSet, ACustomUsageReplacesTheListing) {
  Fixture f;
  // The custom function takes the place of the listing alone; the error line is still printed
  // before it.
  f.set.setUsage([&] { f.out << "see the manual\n"; });
  EXPECT_FALSE(f.set.parse({"-nope"}));
  EXPECT_EQ(f.out.str(), "flag provided but not defined: -nope\nsee the manual\n");
}

TEST(FlagSet, PointersSurviveAMoveOfTheSet) {
  FlagSet a("a");
  // The pointer is taken before the move and read after it, so the value's address must not change
  // when the set changes hands.
  int* port = a.intFlag("port", 1, "");
  FlagSet b = std::move(a);
  std::ostringstream out;
  b.setOutput(out);
  ASSERT_TRUE(b.parse({"-port", "2"}));
  EXPECT_EQ(*port, 2);
}

TEST(FlagSet, VarsWriteIntoTheCallersRecord) {
  struct Options {
    std::string name = "unset";
    int port = -1;
    bool verbose = true;
  } o;
  // The record starts with values that differ from the defaults, which proves that defining a flag
  // overwrites them.
  FlagSet set("t");
  std::ostringstream out;
  set.setOutput(out);
  set.stringVar(&o.name, "name", "anon", "");
  set.intVar(&o.port, "port", 3478, "");
  set.boolVar(&o.verbose, "v", false, "");
  EXPECT_EQ(o.name, "anon") << "the default is written at definition";
  EXPECT_EQ(o.port, 3478);
  EXPECT_FALSE(o.verbose);
  EXPECT_EQ(set.lookup("port")->defValue, "3478");
  ASSERT_TRUE(set.parse({"-name", "x", "-port=5", "-v"}));
  EXPECT_EQ(o.name, "x");
  EXPECT_EQ(o.port, 5);
  EXPECT_TRUE(o.verbose);
  // A second parse on the same set starts from the values of the first, so the failed one must
  // leave 5 and not go back to 3478.
  EXPECT_FALSE(set.parse({"-port", "nope"}));
  EXPECT_EQ(o.port, 5) << "a malformed value leaves the record as it was";
}
