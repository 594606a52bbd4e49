/*
 * Writes levelled lines to standard error and limits how many lines one source may cause. admit()
 * keeps a one-second window per source under a lock and yields the number of lines held back,
 * which withSuppressed() can append to the next line that goes.
 */
#include "turn/engine/logger.h"

#include <cstdio>
#include <ctime>
#include <utility>

namespace turn {
namespace {

const char* levelName(LogLevel l) {
  switch (l) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARNING";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
    default: return "";
  }
}

}  // namespace

void Logger::log(LogLevel l, const std::string& message) const {
  if (!enabled(l)) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's own tm, so threads logging together don't share localtime's
  // static buffer.
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  // One fprintf per line keeps lines whole when several threads log.
  std::fprintf(stderr, "%s %s: %s %s\n", scope_.c_str(), levelName(l), stamp, message.c_str());
}

Logger LoggerFactory::newLogger(const std::string& scope) const {
  auto it = scopes_.find(scope);
  return Logger(scope, it != scopes_.end() ? it->second : default_);
}

namespace {
// Sources remembered at most; past it, the ones without a line in the last second go.
constexpr size_t kMaxSources = 4096;
}  // namespace

// The window is fixed, not sliding. With perSecond_ 3, lines at 0.0, 0.1 and 0.2 s go, those at
// 0.3 and 0.4 s are held, and one at 1.1 s opens a new window and returns 2.
std::optional<uint64_t> LineLimiter::admit(const std::string& source, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Runs before the reference below is taken, since erasing an entry would leave a reference to it
  // dangling.
  if (sources_.size() >= kMaxSources) forgetQuietSources(now);
  Window& w = sources_[source];
  if (now - w.start >= std::chrono::seconds(1)) {
    // held is kept across windows, so the next admitted line can still report it.
    w.start = now;
    w.lines = 0;
  }
  if (w.lines >= perSecond_) {
    ++w.held;
    return std::nullopt;
  }
  ++w.lines;
  return std::exchange(w.held, 0);
}

// A window this old would restart at its next line anyway, so erasing it loses only its held
// count.
void LineLimiter::forgetQuietSources(Clock::time_point now) {
  std::erase_if(sources_, [&](const auto& s) { return now - s.second.start >= std::chrono::seconds(1); });
}

std::string withSuppressed(const std::string& line, uint64_t held) {
  if (held == 0) return line;
  return line + " (" + std::to_string(held) + " similar lines suppressed)";
}

}  // namespace turn
