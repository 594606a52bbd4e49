/*
 * Names the build's platform in two spellings, both fixed at compile time by the preprocessor, and
 * counts usable processors afresh on each call.
 */
#include "common/platform.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <thread>

// Android compilers define __linux__ too, so Android is tested first; otherwise an arm64 phone
// build would return "linux-arm64".
std::string_view hostPlatformKey() {
#if defined(__ANDROID__)
  return "android";
#elif defined(__linux__) && defined(__x86_64__)
  return "linux-x64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-arm64";
#elif defined(__APPLE__) && defined(__x86_64__)
  return "darwin-x64";
#elif defined(__APPLE__) && defined(__aarch64__)
  return "darwin-arm64";
#elif defined(_WIN32) && defined(_M_X64)
  return "windows-amd64";
#elif defined(__linux__)
  return "linux-unknown";
#else
  return "unknown";
#endif
}

std::string_view hostOsArch() {
#if defined(__ANDROID__) && defined(__aarch64__)
  return "android/arm64";
#elif defined(__ANDROID__)
  return "android/unknown";
#elif defined(__linux__) && defined(__x86_64__)
  return "linux/amd64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux/arm64";
#elif defined(__APPLE__) && defined(__x86_64__)
  return "darwin/amd64";
#elif defined(__APPLE__) && defined(__aarch64__)
  return "darwin/arm64";
#elif defined(_WIN32) && defined(_M_X64)
  return "windows/amd64";
#elif defined(__linux__)
  return "linux/unknown";
#else
  return "unknown/unknown";
#endif
}

unsigned usableProcessors() {
#if defined(__linux__)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // Fails when the kernel's mask is larger than cpu_set_t, which holds 1024 processors; the count
  // below then serves.
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(CPU_COUNT(&allowed), 1);
#endif
  // hardware_concurrency() returns 0 when it cannot tell, hence the floor of 1.
  return std::max(std::thread::hardware_concurrency(), 1u);
}
