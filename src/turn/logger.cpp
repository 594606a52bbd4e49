/*
 * Writes time-stamped log lines to stderr, with each logger given its level by the factory
 * according to its scope.
 */
#include "turn/logger.h"

#include <cstdio>
#include <ctime>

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
  // The _r form fills this call's own tm, so threads logging at once do not share localtime's
  // static buffer.
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  // One fprintf per line keeps lines whole when several threads log.
  std::fprintf(stderr, "%s %s: %s %s\n", scope_.c_str(), levelName(l), stamp, message.c_str());
}

Logger LoggerFactory::newLogger(const std::string& scope) const {
  // Only an exact scope name matches; any other scope gets the default level.
  auto it = scopes_.find(scope);
  return Logger(scope, it != scopes_.end() ? it->second : default_);
}

}  // namespace turn
