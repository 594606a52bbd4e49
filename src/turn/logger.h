/*
 * Defines a logger that carries its scope name and one level, and a factory that keeps a default
 * level plus overrides by scope. The methods from error() to trace() all go through log(), and
 * enabled() holds the level comparison.
 */
#pragma once
// Levelled loggers by scope, writing to standard error. A logger prints messages of
// its level and of every lower non-zero level.
#include <map>
#include <string>

namespace turn {

enum class LogLevel : int { Disabled = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

class Logger {
public:
  Logger() = default;
  Logger(std::string scope, LogLevel level) : scope_(std::move(scope)), level_(level) {}

  // Refuses Disabled as a message level, since its value 0 would otherwise pass under every
  // setting. At Warn (2), Error (1) passes and Info (3) does not.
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

}  // namespace turn
