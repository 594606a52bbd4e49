#pragma once
// Errors are values: every fallible operation returns Result<T>, and each layer
// puts its own context in front of the cause ("download failed: " + cause).
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <tl/expected.hpp>

struct Error {
  std::string message;
  // Kept so callers can tell "does not exist" from other failures.
  std::error_code code;

  const std::string& what() const { return message; }
};

template <class T = void>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string message, std::error_code code = {}) {
  return tl::unexpected<Error>(Error{std::move(message), code});
}

inline tl::unexpected<Error> fail(const std::error_code& code) {
  return tl::unexpected<Error>(Error{code.message(), code});
}

// "context: cause", keeping the cause's code inspectable.
inline tl::unexpected<Error> wrap(const std::string& context, const Error& cause) {
  return tl::unexpected<Error>(Error{context + cause.message, cause.code});
}

// An errno value as an error code: the one place where that conversion is written.
inline std::error_code errnoCode(int err) { return {err, std::generic_category()}; }
// The calling thread's errno as an error code.
inline std::error_code lastError() { return errnoCode(errno); }

// An error about a path, worded like the C library's: "open /x/y: No such file or directory".
inline tl::unexpected<Error> pathError(const std::string& op, const std::string& path,
                                       const std::error_code& code) {
  return tl::unexpected<Error>(Error{op + " " + path + ": " + code.message(), code});
}
