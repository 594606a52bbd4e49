#pragma once
// Fetching the runtime archive into the cache, with progress and verification.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "common/result.h"
#include "runtime/manifest.h"

using Clock = std::chrono::steady_clock;

// Source and sink for copyWithProgress: read returns 0 at end of stream.
using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;
using WriteFn = std::function<Result<>(const char* buf, size_t n)>;

struct CopyResult {
  int64_t written = 0;
  Result<> status;  // the read or write error that ended the copy, if any
};

// One 256 KiB buffer, a progress line at most every 200 ms and once at the end.
CopyResult copyWithProgress(const WriteFn& dst, const ReadFn& src, int64_t total,
                            Clock::time_point start);
void progressLine(int64_t written, int64_t total, Clock::time_point start);

std::string runtimeStateDir(const std::string& installDir);
std::string partName(const std::string& installDir);
std::string cachePathFor(const std::string& installDir, const RuntimeSpec& spec);

Result<> downloadRuntime(const std::string& installDir, const std::string& cachePath,
                         const RuntimeSpec& spec);
Result<> verifyRuntime(const std::string& cachePath, const RuntimeSpec& spec);
// Lower-case hex SHA-256 of a whole file, in one streaming pass.
Result<std::string> sha256File(const std::string& path);
