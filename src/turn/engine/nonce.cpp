/*
 * Builds a nonce from a clock reading and a shortened HMAC-SHA1, and checks one by building it
 * again. valid() reads the time back from the stamp, tests its age and calls make() with it, so
 * both depend on the same stamp format, key and address form.
 */
#include "turn/engine/nonce.h"

#include <span>

#include "common/hostport.h"
#include "common/text.h"

namespace turn {

namespace {

std::string hex(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace

std::string Nonces::make(const boost::asio::ip::address& client, Clock::time_point now) const {
  // Whole seconds only: the stamp must convert back to a time that gives the same stamp again.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string stamp = strprintf("%016llx", static_cast<unsigned long long>(seconds));
  auto mac = hmacSha1(key_, asBytes(stamp + unmapIPv4(client).to_string()));
  return stamp + hex(std::span(mac).first(8));
}

bool Nonces::valid(const std::string& nonce, const boost::asio::ip::address& client,
                   Clock::time_point now) const {
  if (nonce.size() != 32) return false;
  unsigned long long seconds = 0;
  // sscanf also takes looser spellings, such as upper-case digits; the comparison at the end
  // refuses them, as make() writes 16 lower-case ones.
  if (std::sscanf(nonce.substr(0, 16).c_str(), "%16llx", &seconds) != 1) return false;
  // The stamp comes from the network: one beyond the clock's range would overflow
  // the conversion to the clock's ticks (undefined), so it is refused first.
  constexpr auto kLatest = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  if (seconds > static_cast<unsigned long long>(kLatest)) return false;
  Clock::time_point issued{std::chrono::seconds(seconds)};
  // A nonce exactly kLifetime old still passes.
  if (issued > now || now - issued > kLifetime) return false;
  return make(client, issued) == nonce;
}

}  // namespace turn
