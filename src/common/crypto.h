#pragma once
// Thin wrappers over OpenSSL for the few primitives the relay, its credentials and
// the downloads use, and the two text encodings of bytes.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

using Bytes = std::vector<uint8_t>;

std::array<uint8_t, 20> hmacSha1(std::span<const uint8_t> key, std::span<const uint8_t> data);
std::array<uint8_t, 16> md5(std::string_view data);
std::array<uint8_t, 32> sha256(std::string_view data);
uint32_t crc32(std::span<const uint8_t> data);

// Lower-case hexadecimal, two digits per byte.
std::string hex(std::span<const uint8_t> data);
// RFC 4648 section 4, with padding.
std::string base64(std::span<const uint8_t> data);
// RFC 4648 section 5 (URL- and file-safe alphabet), without padding.
std::string base64Url(std::span<const uint8_t> data);

// Bytes from the operating system's cryptographically secure source.
Result<Bytes> randomBytes(size_t n);

inline std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
