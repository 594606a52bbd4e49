#pragma once
// Command-line flags in the manner of Go's flag package (ContinueOnError): one or two
// leading dashes, the value after '=' or as the next argument, bare booleans, parsing
// stops at the first non-flag argument or after "--". Parse errors are reported on the
// set's output stream together with the usage listing and returned to the caller,
// which decides the exit status; nothing here ends the process.
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

// A flag's value. `set` parses and stores a text; `string` renders the current value
// (its text at definition time is the flag's default in the usage listing).
class FlagValue {
public:
  virtual ~FlagValue() = default;
  virtual Result<> set(std::string_view text) = 0;
  virtual std::string string() const = 0;
  // Booleans take no argument: "-b" alone means "-b=true".
  virtual bool isBool() const { return false; }
  // What a fresh value of this type renders as; a default equal to it is not shown.
  virtual std::string zeroText() const { return ""; }
  // The argument placeholder of the usage listing when the usage text names none.
  virtual std::string typeName() const { return "value"; }
};

class FlagSet {
public:
  struct Flag {
    std::string name;
    std::string usage;
    std::string defValue;
    std::unique_ptr<FlagValue> value;
  };

  // `name` heads the usage listing ("Usage of <name>:"). Output defaults to stderr.
  explicit FlagSet(std::string name);
  FlagSet(FlagSet&&) = default;
  FlagSet& operator=(FlagSet&&) = default;

  // Definitions return a pointer to the value's storage, owned by the set and stable
  // for its lifetime (also across moves of the set). Defining a name twice replaces
  // the earlier flag.
  std::string* stringFlag(const std::string& name, std::string def, const std::string& usage);
  int* intFlag(const std::string& name, int def, const std::string& usage);
  bool* boolFlag(const std::string& name, bool def, const std::string& usage);
  // The same, storing into the caller's variable, which must outlive the set; `def`
  // is written to it now.
  void stringVar(std::string* target, const std::string& name, std::string def, const std::string& usage);
  void intVar(int* target, const std::string& name, int def, const std::string& usage);
  void boolVar(bool* target, const std::string& name, bool def, const std::string& usage);
  // A value of the caller's type; its current text becomes the default.
  void var(std::unique_ptr<FlagValue> value, const std::string& name, const std::string& usage);

  // Parses the arguments (without the program or subcommand name). On an unknown
  // flag, a missing or malformed value, or a help request (-h, -help, --help when not
  // defined as flags) the message and the usage listing have been written to the
  // output when this returns the error. A help request is told apart with isHelp.
  Result<> parse(const std::vector<std::string>& arguments);
  // The arguments left after the flags.
  const std::vector<std::string>& args() const { return args_; }

  const Flag* lookup(const std::string& name) const;
  // Whether the flag was given on the command line (not merely defaulted).
  bool wasSet(const std::string& name) const;

  const std::string& name() const { return name_; }
  void setOutput(std::ostream& out) { out_ = &out; }
  std::ostream& output() const { return *out_; }
  // Replaces the usage listing printed on errors and help requests.
  void setUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // "Usage of <name>:" followed by printDefaults(), or the replacement.
  void usage() const;
  // Every flag sorted by name: "  -name type", then the usage text on the next line,
  // indented, with "(default ...)" for defaults that differ from the type's zero.
  void printDefaults() const;

  static constexpr const char* kHelpRequested = "flag: help requested";
  // What kind of failure parse() reported: a help request, or a usage error (an
  // unknown flag, a missing or malformed value).
  static bool isHelp(const Error& e);
  static bool isUsage(const Error& e);

private:
  template <class Value, class T>
  T* define(T* target, const std::string& name, T def, const std::string& usage);
  // One flag from the front of `rest`; false with no error when flags have ended.
  Result<bool> parseOne(std::vector<std::string>& rest);
  tl::unexpected<Error> failf(const std::string& message) const;

  std::string name_;
  std::ostream* out_;
  std::function<void()> usage_;
  std::map<std::string, Flag> flags_;
  std::map<std::string, bool> actual_;
  std::vector<std::string> args_;
};
