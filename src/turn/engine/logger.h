#pragma once
// Levelled loggers by scope, writing to standard error. A logger prints messages of
// its level and of every lower non-zero level.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace turn {

enum class LogLevel : int { Disabled = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

class Logger {
public:
  Logger() = default;
  Logger(std::string scope, LogLevel level) : scope_(std::move(scope)), level_(level) {}

  bool enabled(LogLevel l) const { return l != LogLevel::Disabled && l <= level_; }
  void log(LogLevel l, const std::string& message) const;
  void error(const std::string& m) const { log(LogLevel::Error, m); }
  void warn(const std::string& m) const { log(LogLevel::Warn, m); }
  void info(const std::string& m) const { log(LogLevel::Info, m); }
  void debug(const std::string& m) const { log(LogLevel::Debug, m); }
  void trace(const std::string& m) const { log(LogLevel::Trace, m); }

private:
  std::string scope_;
  LogLevel level_ = LogLevel::Disabled;
};

class LoggerFactory {
public:
  explicit LoggerFactory(LogLevel defaultLevel = LogLevel::Error) : default_(defaultLevel) {}
  void setScopeLevel(const std::string& scope, LogLevel l) { scopes_[scope] = l; }
  Logger newLogger(const std::string& scope) const;

private:
  LogLevel default_;
  std::map<std::string, LogLevel> scopes_;
};

// Keeps lines about one source (a client address) to a few a second, so a client
// cannot flood the log at network speed. Thread-safe.
class LineLimiter {
public:
  using Clock = std::chrono::steady_clock;
  explicit LineLimiter(int perSecond = 3) : perSecond_(perSecond) {}

  // nullopt: hold this line back. Otherwise the line may go, and the value is how
  // many lines of this source were held back since the last one that went.
  std::optional<uint64_t> admit(const std::string& source, Clock::time_point now = Clock::now());

private:
  struct Window {
    Clock::time_point start;
    int lines = 0;
    uint64_t held = 0;
  };
  void forgetQuietSources(Clock::time_point now);

  const int perSecond_;
  std::mutex mu_;
  std::map<std::string, Window> sources_;
};

// The line with the count of held-back ones, when there were any.
std::string withSuppressed(const std::string& line, uint64_t held);

}  // namespace turn
