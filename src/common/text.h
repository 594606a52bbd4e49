#pragma once
// Text formatting shared by every command: sizes, durations, quoting, truth values.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// "%d B" below 1 KiB, else "%.1f %ciB" with the unit chosen before rounding.
std::string humanBytes(int64_t n);

// As Go's Duration.String writes it: 0s, 1.5ms, 45s, 2m0s, 2h45m30.5s, -1ns.
std::string durationText(std::chrono::nanoseconds d);

// Rounded to the nearest second: 0s, 45s, 2m0s, 1h0m5s (negative: -5s).
std::string formatDuration(std::chrono::nanoseconds d);

// A double-quoted text with backslash escapes, as Go's %q prints it.
std::string quote(std::string_view s);

// The text with control characters (C0, DEL, C1) and bytes that are not UTF-8
// escaped as quote() escapes them, for names from outside that reach a terminal;
// printable text comes back unchanged.
std::string printableText(std::string_view s);

// "1", "on", "yes" or "true" after trimming and lower-casing.
bool isTruthy(std::string_view value);

std::string_view trimView(std::string_view s);
std::string trim(std::string_view s);
std::string toLower(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// A decimal integer as Go's strconv.Atoi reads it: an optional sign and digits,
// nothing else around them; nullopt when that fails or overflows.
std::optional<int64_t> parseDecimal(std::string_view s);

// printf into a std::string.
std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The value of an environment variable; empty when unset (an empty value counts as unset).
std::string getEnv(const char* name);

// The launcher's error line on standard error: "kelvra-run: <message>". Standard
// output is flushed first so the two streams keep their order on a terminal.
void printError(const std::string& message);
