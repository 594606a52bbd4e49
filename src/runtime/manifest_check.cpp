/*
 * Checks manifest text, where it can, without building a JSON tree. A Scanner walks the text once
 * from front to back with a single position, and checkRuntimeManifest accepts at once if that walk
 * succeeds. Otherwise it runs parseRuntimeManifest, which decides and supplies the error message,
 * so a false from the scanner costs time but rejects nothing. A Scanner serves one document, as
 * its position, depth and counts are not reset.
 */
#include "runtime/manifest_check.h"

#include <cstdint>

#include "runtime/manifest.h"

namespace {

// The JSON grammar and the manifest's member types in one recursive descent. Each
// function returns false when the text is invalid or merely unusual; either way
// the full parse decides then.
class Scanner {
public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool document() {
    if (!object([this](std::string_view key) { return manifestMember(key); })) return false;
    skipSpace();
    // Text after the closing brace fails, and so does a manifest without platforms, which the full
    // parse then reports.
    return pos_ == text_.size() && platforms_ > 0;
  }

private:
  enum class Member { Any, String, Integer, Digest };
  // Bounds the recursion of object and array, and so the stack that nested input can use; a 33rd
  // level goes to the full parse.
  static constexpr int maxDepth = 32;

  bool manifestMember(std::string_view key) {
    if (key == "platforms") return !seen(0) && object([this](std::string_view) { return platformEntry(); });
    if (key == "version") return !seen(1) && value(Member::Integer);
    if (key == "python") return !seen(2) && value(Member::String);
    if (key == "pbs_tag") return !seen(3) && value(Member::String);
    return value(Member::Any);
  }

  // Every entry carries a digest of 64 hexadecimal digits.
  bool platformEntry() {
    ++platforms_;
    // Reset per entry, so that a digest in one platform does not count for the next.
    hasDigest_ = false;
    return object([this](std::string_view key) { return specMember(key); }) && hasDigest_;
  }

  bool specMember(std::string_view key) {
    if (key == "size") return value(Member::Integer);
    if (key == "sha256") return hasDigest_ = value(Member::Digest);
    bool text = key == "kind" || key == "arch" || key == "url";
    return value(text ? Member::String : Member::Any);
  }

  // A repeated top-level member would replace the first one's value.
  bool seen(int bit) {
    // For bit 2 the mask is 4: the first call finds it clear, sets it and returns false; a second
    // returns true, which sends the document to the full parse.
    bool was = seenMembers_ & (1u << bit);
    seenMembers_ |= 1u << bit;
    return was;
  }

  // An object whose members `member` reads, called with each key after its colon.
  template <class Fn>
  bool object(Fn member) {
    skipSpace();
    // Early returns below leave the depth raised, which does not matter because a false here ends
    // the whole scan.
    if (!take('{') || ++depth_ > maxDepth) return false;
    skipSpace();
    if (!take('}')) {
      do {
        skipSpace();
        std::string_view key;
        bool escaped = false;
        // Keys are compared as raw text, so one with an escape would not match the name it decodes
        // to. A comma before the closing brace also fails here, for want of a quote.
        if (!string(key, escaped) || escaped) return false;
        skipSpace();
        // `member` has to consume the whole value, leaving the position just behind it for the
        // comma or brace.
        if (!take(':') || !member(key)) return false;
        skipSpace();
      } while (take(','));
      if (!take('}')) return false;
    }
    --depth_;
    return true;
  }

  bool array() {
    if (!take('[') || ++depth_ > maxDepth) return false;
    skipSpace();
    if (!take(']')) {
      do {
        if (!value(Member::Any)) return false;
        skipSpace();
      } while (take(','));
      if (!take(']')) return false;
    }
    --depth_;
    return true;
  }

  bool value(Member want) {
    skipSpace();
    if (pos_ >= text_.size()) return false;
    char c = text_[pos_];
    if (c == '"') {
      std::string_view s;
      bool escaped = false;
      if (want == Member::Digest) return string(s, escaped) && !escaped && isDigest(s);
      return (want == Member::String || want == Member::Any) && string(s, escaped);
    }
    if (c == '-' || isDigit(c)) return number(want);
    if (want != Member::Any) return false;
    if (c == '{') return object([this](std::string_view) { return value(Member::Any); });
    if (c == '[') return array();
    return literal("true") || literal("false") || literal("null");
  }

  bool string(std::string_view& out, bool& escaped) {
    if (!take('"')) return false;
    size_t start = pos_;
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        out = text_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      // Control characters are invalid; other bytes would need a UTF-8 check.
      if (c < 0x20 || c >= 0x80) return false;
      if (c == '\\') {
        escaped = true;
        if (++pos_ >= text_.size()) return false;
        if (std::string_view("\"\\/bfnrt").find(text_[pos_]) == std::string_view::npos) return false;
      }
      ++pos_;
    }
    return false;
  }

  bool number(Member want) {
    if (want == Member::String) return false;
    take('-');
    size_t digits = pos_;
    // JSON allows no leading zeros: 0 and 0.5 pass, 012 does not.
    if (take('0')) {
      if (pos_ < text_.size() && isDigit(text_[pos_])) return false;
    } else if (!skipDigits()) {
      return false;
    }
    // Up to 18 digits always fit a 64-bit integer.
    size_t intDigits = pos_ - digits;
    bool integer = true;
    if (take('.')) {
      integer = false;
      if (!skipDigits()) return false;
    }
    if (take('e') || take('E')) {
      integer = false;
      if (!take('+')) take('-');
      if (!skipDigits()) return false;
    }
    // INT64_MAX itself has 19 digits, so a number that long may or may not fit and is left to the
    // full parse. So is a size of 218.0, which that parse accepts as 218.
    return want == Member::Any || (integer && intDigits <= 18);
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool skipDigits() {
    size_t start = pos_;
    while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
    return pos_ > start;
  }

  void skipSpace() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t'))
      ++pos_;
  }

  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  std::string_view text_;
  size_t pos_ = 0;
  static bool isDigest(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s) {
      char lower = static_cast<char>(c | 0x20);  // 'A'-'F' to 'a'-'f'; digits stay
      if (!isDigit(c) && (lower < 'a' || lower > 'f')) return false;
    }
    return true;
  }

  int depth_ = 0;
  int platforms_ = 0;
  bool hasDigest_ = false;
  unsigned seenMembers_ = 0;
};

}  // namespace

bool manifestSurelyValid(std::string_view json) { return Scanner(json).document(); }

Result<> checkRuntimeManifest(std::string_view json) {
  if (manifestSurelyValid(json)) return {};
  auto manifest = parseRuntimeManifest(json);
  if (!manifest) return tl::unexpected(manifest.error());
  return {};
}
