#pragma once
#include <cstddef>
#include <string_view>

extern "C" const unsigned char embeddedManifest_data[];
extern "C" const std::size_t embeddedManifest_size;
extern "C" const unsigned char embeddedCaBundle_data[];
extern "C" const std::size_t embeddedCaBundle_size;

inline std::string_view embeddedManifest() {
  return {reinterpret_cast<const char*>(embeddedManifest_data), embeddedManifest_size};
}
// PEM bundle taken from the build machine, used when the host has no CA store.
inline std::string_view embeddedCaBundle() {
  return {reinterpret_cast<const char*>(embeddedCaBundle_data), embeddedCaBundle_size};
}
