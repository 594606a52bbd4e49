/*
 * Implements flag definition, parsing and usage output. Each definition wraps its storage in a
 * FlagValue and files it by name in flags_, with its default kept as text. parse() then has
 * parseOne() eat arguments from the front of args_ until a non-flag, "--" or an error, storing
 * through the virtual set() and noting each name in actual_. Failures print a message and the
 * usage text before they return, and carry an error code that isHelp and isUsage recognise.
 */
#include "common/flags.h"

#include <climits>
#include <cstdio>
#include <streambuf>

#include "common/text.h"

namespace {

// strconv.ParseInt with base 0: an optional sign, then 0x, 0o, 0b or a leading 0
// choose the base. Errors are worded as Go's flag package reports them.
Result<int> parseGoInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" is too short for a prefix and stays decimal, while "010" is octal and gives 8. "0x"
  // without digits is left empty and fails below.
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else if (p == 'b') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  if (s.empty()) return fail("parse error");
  unsigned long long v = 0;
  bool overflow = false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') d = (c | 0x20) - 'a' + 10;
    else return fail("parse error");
    if (d >= base) return fail("parse error");
    // Tests before multiplying, so v never wraps. The loop goes on after an overflow because a bad
    // character further along must still yield "parse error" rather than "value out of range".
    if (v > (ULLONG_MAX - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) overflow = true;
    else v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  // The negative range reaches one further: 2147483648 is accepted after a minus sign but not
  // without one. Negating as long long keeps that case from overflowing int.
  unsigned long long limit = neg ? static_cast<unsigned long long>(INT_MAX) + 1 : INT_MAX;
  if (overflow || v > limit) return fail("value out of range");
  return neg ? static_cast<int>(-static_cast<long long>(v)) : static_cast<int>(v);
}

// strconv.ParseBool.
Result<bool> parseGoBool(std::string_view s) {
  // Only these exact spellings match; "tRUE" or "yes" is a parse error.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return fail("parse error");
}

// Where a flag's value lives: the caller's variable, or one the value owns.
template <class T>
class Stored {
public:
  // owned_ must be declared before p_, since p_ is initialised from it. Owned storage sits on the
  // heap, so its address does not change when the set is moved.
  Stored(T* target, T def) : owned_(target ? nullptr : std::make_unique<T>()), p_(target ? target : owned_.get()) {
    *p_ = std::move(def);
  }
  T* ptr() const { return p_; }

private:
  std::unique_ptr<T> owned_;
  T* p_;
};

class StringValue : public FlagValue, public Stored<std::string> {
public:
  using Stored::Stored;
  Result<> set(std::string_view text) override {
    *ptr() = std::string(text);
    return {};
  }
  std::string string() const override { return *ptr(); }
  std::string typeName() const override { return "string"; }
};

class IntValue : public FlagValue, public Stored<int> {
public:
  using Stored::Stored;
  Result<> set(std::string_view text) override {
    // Parsed into a local first, so a malformed text leaves the stored value as it was.
    auto v = parseGoInt(text);
    if (!v) return tl::unexpected(v.error());
    *ptr() = *v;
    return {};
  }
  std::string string() const override { return std::to_string(*ptr()); }
  std::string zeroText() const override { return "0"; }
  std::string typeName() const override { return "int"; }
};

class BoolValue : public FlagValue, public Stored<bool> {
public:
  using Stored::Stored;
  Result<> set(std::string_view text) override {
    auto v = parseGoBool(text);
    if (!v) return tl::unexpected(v.error());
    *ptr() = *v;
    return {};
  }
  std::string string() const override { return *ptr() ? "true" : "false"; }
  bool isBool() const override { return true; }
  std::string zeroText() const override { return "false"; }
};

// Values start at 1 because an error_code of 0 means success.
enum class FlagError { HelpRequested = 1, Usage = 2 };

class FlagCategory : public std::error_category {
public:
  const char* name() const noexcept override { return "flag"; }
  std::string message(int e) const override {
    return e == static_cast<int>(FlagError::HelpRequested) ? "help requested" : "usage error";
  }
};

std::error_code flagError(FlagError e) {
  // Error codes compare equal only if they share the same category object, so isHelp and isUsage
  // depend on this being a single instance.
  static const FlagCategory category;
  return {static_cast<int>(e), category};
}

// A name in back quotes inside the usage text becomes the argument placeholder
// ("a `file` to read" lists as "-f file"); otherwise the value's type name.
std::pair<std::string, std::string> unquoteUsage(const FlagSet::Flag& f) {
  const std::string& usage = f.usage;
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    // With only one back quote the usage text is left untouched.
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  // An empty placeholder for booleans makes printDefaults leave it out, as they take no separate
  // argument.
  return {f.value->isBool() ? "" : f.value->typeName(), usage};
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text. printDefaults replaces a newline with text that
  // itself starts with one, which would otherwise be found again forever.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Standard error as a stream, made on first use. Including <iostream> instead would
// construct all eight standard streams and the C++ locale before main in every run of
// the launcher, for the few runs that print a usage text.
class StderrBuffer : public std::streambuf {
protected:
  // No buffer area is set up, so single characters arrive here and reach stderr at once. not_eof
  // keeps the result from looking like a failure.
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) std::fputc(c, stderr);
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<size_t>(n), stderr));
  }
};

std::ostream& standardError() {
  // The buffer comes first so that it outlives the stream that points to it.
  static StderrBuffer buffer;
  static std::ostream stream(&buffer);
  return stream;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&standardError()) {}

template <class Value, class T>
T* FlagSet::define(T* target, const std::string& name, T def, const std::string& usage) {
  auto v = std::make_unique<Value>(target, std::move(def));
  // Taken before the value moves into the map; only the owning pointer moves, so p stays valid.
  T* p = v->ptr();
  var(std::move(v), name, usage);
  return p;
}

std::string* FlagSet::stringFlag(const std::string& name, std::string def, const std::string& usage) {
  return define<StringValue>(static_cast<std::string*>(nullptr), name, std::move(def), usage);
}

int* FlagSet::intFlag(const std::string& name, int def, const std::string& usage) {
  return define<IntValue>(static_cast<int*>(nullptr), name, def, usage);
}

bool* FlagSet::boolFlag(const std::string& name, bool def, const std::string& usage) {
  return define<BoolValue>(static_cast<bool*>(nullptr), name, def, usage);
}

void FlagSet::stringVar(std::string* target, const std::string& name, std::string def, const std::string& usage) {
  define<StringValue>(target, name, std::move(def), usage);
}

void FlagSet::intVar(int* target, const std::string& name, int def, const std::string& usage) {
  define<IntValue>(target, name, def, usage);
}

void FlagSet::boolVar(bool* target, const std::string& name, bool def, const std::string& usage) {
  define<BoolValue>(target, name, def, usage);
}

void FlagSet::var(std::unique_ptr<FlagValue> value, const std::string& name, const std::string& usage) {
  // Rendered now, so the listing shows the definition-time default even after parsing has changed
  // the value.
  std::string def = value->string();
  // Assigning over an existing name destroys the earlier value together with any storage it owned.
  flags_[name] = Flag{name, usage, std::move(def), std::move(value)};
}

const FlagSet::Flag* FlagSet::lookup(const std::string& name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

bool FlagSet::wasSet(const std::string& name) const { return actual_.count(name) != 0; }

void FlagSet::usage() const {
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) *out_ << "Usage:\n";
  else *out_ << "Usage of " << name_ << ":\n";
  printDefaults();
}

void FlagSet::printDefaults() const {
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    auto [argName, usage] = unquoteUsage(f);
    if (!argName.empty()) line += " " + argName;
    // A one-letter boolean fits its usage on the same line, as Go lays it out.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += replaceAll(usage, "\n", "\n    \t");
    if (f.defValue != f.value->zeroText()) {
      // Only string defaults are quoted; numbers and values of a caller's own type print bare.
      bool isString = dynamic_cast<const StringValue*>(f.value.get()) != nullptr;
      line += " (default " + (isString ? quote(f.defValue) : f.defValue) + ")";
    }
    *out_ << line << "\n";
  }
}

tl::unexpected<Error> FlagSet::failf(const std::string& message) const {
  *out_ << message << "\n";
  usage();
  return fail(message, flagError(FlagError::Usage));
}

bool FlagSet::isHelp(const Error& e) { return e.code == flagError(FlagError::HelpRequested); }

bool FlagSet::isUsage(const Error& e) { return e.code == flagError(FlagError::Usage); }

Result<> FlagSet::parse(const std::vector<std::string>& arguments) {
  // Forgets which flags were given, but does not reset values to their defaults, so a second parse
  // starts from what the first one stored.
  actual_.clear();
  args_ = arguments;
  for (;;) {
    auto more = parseOne(args_);
    if (!more) return tl::unexpected(more.error());
    if (!*more) return {};
  }
}

Result<bool> FlagSet::parseOne(std::vector<std::string>& rest) {
  if (rest.empty()) return false;
  // A copy, because the erase below would invalidate a reference to the front element.
  const std::string s = rest.front();
  // A lone "-" counts as an ordinary argument and stays in the list, as does an empty one.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      rest.erase(rest.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  // Rejects forms such as "---x" and "-=x" before the argument is consumed, so it is still in
  // args() after the error.
  if (name.empty() || name[0] == '-' || name[0] == '=') return failf("bad flag syntax: " + s);
  rest.erase(rest.begin());

  bool hasValue = false;
  std::string value;
  // Splits at the first '=' only: "-o=a=b" sets o to "a=b", and "-o=" gives an explicit empty
  // value.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only after the lookup failed, so a set that defines its own "h" or "help" takes
    // precedence.
    if (name == "help" || name == "h") {
      usage();
      return fail(kHelpRequested, flagError(FlagError::HelpRequested));
    }
    return failf("flag provided but not defined: -" + name);
  }
  FlagValue& v = *it->second.value;
  if (v.isBool()) {
    // A boolean never takes the next argument: "-b false" sets b to true and leaves "false" as the
    // first non-flag, which ends parsing.
    if (!hasValue) value = "true";
    if (auto r = v.set(value); !r) {
      if (hasValue)
        return failf("invalid boolean value " + quote(value) + " for -" + name + ": " + r.error().message);
      return failf("invalid boolean flag " + name + ": " + r.error().message);
    }
  } else {
    // The next argument is taken whatever it looks like, so "-n -5" stores -5 instead of treating
    // "-5" as a flag.
    if (!hasValue && !rest.empty()) {
      value = rest.front();
      rest.erase(rest.begin());
      hasValue = true;
    }
    if (!hasValue) return failf("flag needs an argument: -" + name);
    if (auto r = v.set(value); !r)
      return failf("invalid value " + quote(value) + " for flag -" + name + ": " + r.error().message);
  }
  // Recorded only once set() has succeeded, so wasSet() stays false for a flag whose sole value
  // was rejected.
  actual_[name] = true;
  return true;
}
