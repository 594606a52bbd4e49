/*
 * Turns sizes, durations, raw bytes and JSON error offsets into the texts the launcher prints, and
 * reads truth values and decimal numbers back. Most of the formatting rests on strprintf, which
 * measures its output before writing it. quote and printableText walk the input the same way, with
 * utf8Length deciding what is copied whole and appendEscaped writing control bytes. Nothing is
 * kept between calls here; printError alone touches the standard streams.
 */
#include "common/text.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "common/json_field.h"
#include "common/standard_streams.h"

std::string humanBytes(int64_t n) {
  if (n < 1024) return strprintf("%lld B", static_cast<long long>(n));
  int64_t divisor = 1024;
  int unit = 0;
  for (int64_t m = n / 1024; m >= 1024; m /= 1024) {
    divisor *= 1024;
    ++unit;
  }
  return strprintf("%.1f %ciB", static_cast<double>(n) / static_cast<double>(divisor),
                   "KMGTPE"[unit]);
}

namespace {

// Go's Duration formatting, right to left into a buffer: the largest span,
// 2562047h47m16.854775808s, needs 25 bytes.
class ReverseText {
public:
  // Fills the buffer from its end, so callers put the last part of the text first. There is no
  // bounds check: a longer format needs a larger buf_.
  void put(char c) { buf_[--w_] = c; }
  void put(std::string_view s) {
    for (size_t i = s.size(); i > 0; --i) put(s[i - 1]);
  }
  // The do-while writes one digit even for 0, which "2m0s" depends on.
  void putInt(uint64_t v) {
    do {
      put(static_cast<char>('0' + v % 10));
      v /= 10;
    } while (v > 0);
  }
  // The lowest `prec` digits of v as a fraction without trailing zeros; v without them.
  uint64_t putFraction(uint64_t v, int prec) {
    // Turns true at the first non-zero digit from the right, which drops trailing zeros: 1500 with
    // prec 3 writes ".5" and returns 1. If all the digits are zero, no point is written either.
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      uint64_t digit = v % 10;
      print = print || digit != 0;
      if (print) put(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) put('.');
    return v;
  }
  std::string str() const { return std::string(buf_ + w_, sizeof buf_ - w_); }

private:
  char buf_[40];
  size_t w_ = sizeof buf_;
};

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  // Negated as unsigned, because the smallest int64_t has no positive counterpart.
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u == 0) return "0s";
  ReverseText t;
  if (u < 1'000'000'000) {
    // Under a second: the largest of ns, µs, ms that keeps an integer part.
    if (u < 1'000) {
      t.put("ns");
    } else if (u < 1'000'000) {
      t.put("\xC2\xB5s");
      u = t.putFraction(u, 3);
    } else {
      t.put("ms");
      u = t.putFraction(u, 6);
    }
    t.putInt(u);
  } else {
    t.put('s');
    // 90.5 seconds write ".5" here and leave 90, then 30 and 1 minute follow, giving "1m30.5s".
    u = t.putFraction(u, 9);
    t.putInt(u % 60);
    u /= 60;
    if (u > 0) {
      t.put('m');
      t.putInt(u % 60);
      u /= 60;
      if (u > 0) {
        t.put('h');
        t.putInt(u);
      }
    }
  }
  if (n < 0) t.put('-');
  return t.str();
}

std::string formatDuration(std::chrono::nanoseconds d) {
  // Round half away from zero to whole seconds.
  int64_t ns = d.count();
  // Division truncates toward zero, so half a second is added to the magnitude first: 1.5s gives
  // 2s and -1.5s gives -2s.
  int64_t secs = ns >= 0 ? (ns + 500'000'000) / 1'000'000'000 : -((-ns + 500'000'000) / 1'000'000'000);
  return durationText(std::chrono::seconds(secs));
}

namespace {

// Appends one code point's escape the way Go's strconv.Quote does.
void appendEscaped(std::string& out, unsigned char c) {
  switch (c) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
  }
  if (c < 0x20 || c == 0x7f) {
    out += strprintf("\\x%02x", c);
  } else {
    out += static_cast<char>(c);
  }
}

// Length of a valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t utf8Length(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
  // The size check comes before the loop so that a sequence cut off at the end of the text is not
  // read past it.
  if (c >= 0xf8 || len == 0 || i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  return len;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      appendEscaped(out, c);
      ++i;
    } else if (size_t len = utf8Length(s, i)) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Only this one byte is consumed, so valid text right after a broken sequence is still
      // recognised.
      out += strprintf("\\x%02x", c);
      ++i;
    }
  }
  return out + "\"";
}

// Quotes and backslashes pass through as they are, since appendEscaped is reached only for control
// bytes here.
std::string printableText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : utf8Length(s, i);
    if (c < 0x20 || c == 0x7f) {
      appendEscaped(out, c);
    } else if (len == 0) {
      out += strprintf("\\x%02x", c);
      // utf8Length gave 0; without this the loop would never advance.
      len = 1;
    } else if (c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
      // U+0080 to U+009F: the C1 controls, which some terminals obey as well.
      out += strprintf("\\u%04x", static_cast<unsigned char>(s[i + 1]));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

bool isTruthy(std::string_view value) {
  std::string v = toLower(trimView(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

// The result points into the storage of `s`, which must outlive it. Text of nothing but white
// space gives an empty view.
std::string_view trimView(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string trim(std::string_view s) { return std::string(trimView(s)); }

// Changes ASCII letters only, whatever the locale, so UTF-8 bytes survive.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::optional<int64_t> parseDecimal(std::string_view s) {
  // from_chars accepts a leading minus but no plus, so the plus is removed here. "+-5" is refused
  // explicitly, as it would otherwise be read as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The whole text must be consumed: "12a" stops at the "a" and fails.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string strprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  // The measuring pass uses up its argument list, so it runs on a copy and `ap` stays fresh for
  // the second pass.
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The extra byte is the terminator, written over the string's own.
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  va_end(ap);
  return out;
}

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

void printError(const std::string& message) {
  flushStandardOutput();
  std::fprintf(stderr, "kelvra-run: %s\n", message.c_str());
}

std::string jsonSyntaxError(std::string_view text, size_t byte) {
  size_t end = std::min(byte > 0 ? byte - 1 : 0, text.size());
  size_t line = 1, column = 1;
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return strprintf("invalid JSON syntax at line %zu, column %zu", line, column);
}
