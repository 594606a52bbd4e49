#include <gtest/gtest.h>

#include "common/fs.h"
#include "common/text.h"

using namespace std::chrono_literals;

TEST(HumanBytes, UnitIsChosenBeforeRounding) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},          {1023, "1023 B"},           {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},   {1048575, "1024.0 KiB"},    {1048576, "1.0 MiB"},
      {188268424, "179.5 MiB"}, {int64_t(1) << 40, "1.0 TiB"},
      {INT64_MAX, "8.0 EiB"}, {-5, "-5 B"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(humanBytes(n), want) << n;
}

TEST(FormatDuration, RoundsToSecondsWithUnitLetters) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0s, "0s"},           {499ms, "0s"},      {500ms, "1s"},        {45s, "45s"},
      {120s, "2m0s"},       {3605s, "1h0m5s"},  {3600s, "1h0m0s"},    {59'600ms, "1m0s"},
      {-2400ms, "-2s"},     {100h, "100h0m0s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(formatDuration(d), want) << d.count();
}

TEST(Quote, EscapesLikeGo) {
  const std::pair<std::string, const char*> cases[] = {
      {"linux-x64", "\"linux-x64\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // valid UTF-8 stays as it is
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want);
}

TEST(IsTruthy, AcceptsOnlyTheFourWords) {
  for (const char* yes : {"1", "on", "yes", "true", " Yes ", "TRUE", "\tOn\n"}) EXPECT_TRUE(isTruthy(yes)) << yes;
  for (const char* no : {"", "0", "y", "t", "false", "off", "no", "2", "yess"}) EXPECT_FALSE(isTruthy(no)) << no;
}

TEST(CleanPath, BehavesLikeLexicalClean) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {"/", "/"},           {"a//b/./c/", "a/b/c"},
      {"a/../..", ".."},  {"/../x", "/x"},      {"./a/b/../c", "a/c"},
      {"../../a", "../../a"}, {"a/b/../../..", ".."},
      // Clean already, or nearly so.
      {".", "."},         {"..", ".."},         {"/a/b", "/a/b"},
      {"a/.b/..c", "a/.b/..c"}, {"a/.", "a"},   {"/a/b/..", "/a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
  EXPECT_EQ(joinPath("/data/k", "python-embed"), "/data/k/python-embed");
  EXPECT_EQ(joinPath("/data/k/", "", "cache/"), "/data/k/cache");
  EXPECT_EQ(dirName("/a/b/c"), "/a/b");
  EXPECT_EQ(dirName("c"), ".");
  EXPECT_EQ(baseName("/a/b/c.tar.gz"), "c.tar.gz");
}

TEST(ParseDecimal, GoAtoiGrammar) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"0", 0},       {"+7", 7},           {"-5", -5},          {"9223372036854775807", INT64_MAX},
      {"", {}},       {"+", {}},           {"+-1", {}},         {"9223372036854775808", {}},
      {" 5", {}},     {"5 ", {}},          {"12x", {}},         {"0x10", {}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parseDecimal(in), want) << in;
}
