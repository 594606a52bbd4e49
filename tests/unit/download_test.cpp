// Fetching the runtime archive from a real loopback server into a real cache directory.
#include "common/download.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "runtime/download.h"
#include "runtime/layout.h"
#include "support/http_server.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Content-Length is computed from the body, so the client can tell a complete answer from one cut
// off.
std::string ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Computes the expected digest with OpenSSL directly, in lowercase hex, so the tests do not rely
// on the launcher's own hashing.
std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string s;
  // Two hex digits and the terminating NUL.
  char b[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02x", md[i]);
    s += b;
  }
  return s;
}

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// An archive large enough for several copy chunks.
std::string archiveBytes() {
  // 307200 bytes, which the messages show as 300.0 KiB.
  std::string s(300 * 1024, '\0');
  // The pattern repeats every 253 bytes (position 1 holds 7919 % 253 = 76). Since 253 is odd,
  // neighbouring chunks of a power-of-two size differ, and swapping them would change the digest.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 7919) % 253);
  return s;
}

// Runs downloadRuntime with a temporary directory as the install directory. The archive's place in
// the cache is derived from the URL, so specs with the same URL share one cached file within a
// test.
class DownloadTest : public ::testing::Test {
protected:
  // Sets just the fields these tests vary; the others keep their defaults. The tests pass a size
  // of 0 for "unknown".
  RuntimeSpec spec(const std::string& url, int64_t size, const std::string& sha) {
    RuntimeSpec s;
    s.Kind = "pbs";
    s.URL = url;
    s.Size = size;
    s.SHA256 = sha;
    return s;
  }
  Result<> download(const RuntimeSpec& s, std::string& output) {
    testing::internal::CaptureStdout();
    auto r = downloadRuntime(dir, cachePathFor(dir, s.URL), s);
    // The capture ends before the result is looked at, so it is closed on failure too; GoogleTest
    // allows only one stdout capture at a time.
    output = testing::internal::GetCapturedStdout();
    if (!r) return tl::unexpected(r.error());
    return {};
  }

  TempDir tmp;
  // Refers into tmp, which therefore has to be declared first.
  const std::string& dir = tmp.path();
  NoProxyEnv noProxy;
};

TEST_F(DownloadTest, DownloadsVerifiesAndReportsProgress) {
  std::string body = archiveBytes();
  // The query string belongs to the request target but not to the cached name, which the end of
  // this test expects to be runtime-python.tar.gz.
  LoopbackHttpServer server(answerByTarget({{"/dist/python.tar.gz?x=1", ok(body)}}));
  RuntimeSpec s = spec(server.url("/dist/python.tar.gz?x=1"), static_cast<int64_t>(body.size()),
                       sha256Hex(body));
  std::string output;
  auto r = download(s, output);
  ASSERT_TRUE(r) << r.error().message;
  // The output is checked in three pieces: an exact head, an exact tail, and the progress between
  // them, whose speeds and number of redraws depend on timing.
  std::string head = "runtime: downloading CPython 3.14.7 (300.0 KiB)\n  " + s.URL + "\n";
  std::string tail = "runtime: downloaded 300.0 KiB in 0s\nruntime: sha256 verified\n";
  // Keeps the subtractions below from wrapping around when the output is shorter than expected.
  ASSERT_GT(output.size(), head.size() + tail.size());
  EXPECT_EQ(output.substr(0, head.size()), head);
  EXPECT_EQ(output.substr(output.size() - tail.size()), tail);
  std::string progress = output.substr(head.size(), output.size() - head.size() - tail.size());
  // Equal positions mean that the last redraw is the 100% one. The text after the sizes is left
  // open because it depends on the speed.
  EXPECT_EQ(progress.rfind("\r  100.0%  300.0 KiB / 300.0 KiB  "), progress.rfind('\r'))
      << progress;
  EXPECT_EQ(progress.find('\n'), std::string::npos);
  EXPECT_EQ(readText(dir + "/.kelvra-runtime/runtime-python.tar.gz"), body);
  EXPECT_FALSE(fs::exists(partName(dir)));
}

TEST_F(DownloadTest, SaysWhenItRetries) {
  std::string body = archiveBytes();
  std::atomic<int> served{0};
  // Only the first request gets the 503; each later one gets the whole archive.
  LoopbackHttpServer server([&](Peer& p) {
    p.send(served++ == 0 ? httpResponse(503, "Service Unavailable", "") : ok(body));
  });
  RuntimeSpec s = spec(server.url("/python.tar.gz"), static_cast<int64_t>(body.size()),
                       sha256Hex(body));
  std::string output;
  auto r = download(s, output);
  ASSERT_TRUE(r) << r.error().message;
  std::string retry = "runtime: retrying (attempt 2 of 3): HTTP 503 Service Unavailable\n";
  // The retry notice must directly follow the URL line, with no progress drawn in between.
  EXPECT_NE(output.find("\n  " + s.URL + "\n" + retry), std::string::npos) << output;
  EXPECT_EQ(served.load(), 2);
}

TEST_F(DownloadTest, FailuresLeaveNothingBehind) {
  std::string body = archiveBytes();
  // Announces the full 307200 bytes but sends 1000, so the connection closes in the middle of the
  // body.
  std::string truncated = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body.substr(0, 1000);
  LoopbackHttpServer server(answerByTarget({{"/good", ok(body)}, {"/short", truncated}}));
  std::string sha = sha256Hex(body);
  int64_t size = static_cast<int64_t>(body.size());
  struct Case {
    const char* name;
    RuntimeSpec spec;
    std::string wantError;
    // Whether the finished archive is still in the cache after the failure. A wrong digest deletes
    // it, while a wrong size leaves it in place.
    bool cacheKept = false;
  } cases[] = {
      {"not found", spec(server.url("/missing"), size, sha), "download failed: HTTP 404 Not Found"},
      {"truncated", spec(server.url("/short"), size, sha),
       "download interrupted: Get \"" + server.url("/short") +
           "\": unexpected EOF: connection closed after 1000 of " + std::to_string(size) +
           " body bytes"},
      {"digest mismatch", spec(server.url("/good"), size, std::string(64, 'a')),
       "sha256 mismatch: got " + sha + ", want " + std::string(64, 'a')},
      {"one byte short", spec(server.url("/good"), size + 1, sha),
       "size mismatch: got " + std::to_string(size) + ", expected " + std::to_string(size + 1) +
           " (update runtime.json)",
       true},
      // The server sends one byte more than the manifest's file has.
      {"one byte too long", spec(server.url("/good"), size - 1, sha256Hex(body.substr(1))),
       "size mismatch: got " + std::to_string(size) + ", expected " + std::to_string(size - 1) +
           " (update runtime.json)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output;
    auto r = download(c.spec, output);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.wantError);
    EXPECT_FALSE(fs::exists(partName(dir)));
    EXPECT_EQ(fs::exists(cachePathFor(dir, c.spec.URL)), c.cacheKept);
    // The cases for /good share one cache path, so a kept archive would otherwise be found by the
    // next case. Removing a file that does not exist is no error.
    fs::remove(cachePathFor(dir, c.spec.URL));
    // Unlike the 503 above, none of these failures may lead to another attempt, not even the
    // truncated body.
    EXPECT_EQ(output.find("retrying"), std::string::npos) << output;
  }
}

TEST_F(DownloadTest, ReusesCachedArchiveWithoutNetwork) {
  std::string body = "cached archive";
  // Nothing listens on the URL: any network use would fail the download.
  RuntimeSpec s = spec("http://127.0.0.1:1/python.tar.gz", 0, upper(sha256Hex(body)));
  fs::create_directories(runtimeStateDir(dir));
  std::ofstream(cachePathFor(dir, s.URL), std::ios::binary) << body;
  // With size 0 the digest alone decides; with the real size of 14 bytes the length check has to
  // pass as well.
  for (int64_t size : {int64_t{0}, static_cast<int64_t>(body.size())}) {
    s.Size = size;
    std::string output;
    auto r = download(s, output);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(output, "runtime: using cached download (14 B)\nruntime: sha256 verified\n");
  }
}

TEST_F(DownloadTest, CorruptCachedArchiveIsDeleted) {
  // Size 0 rules out a length mismatch, so the digest is what rejects the file.
  RuntimeSpec s = spec("http://127.0.0.1:1/python.tar.gz", 0, sha256Hex("the real one"));
  fs::create_directories(runtimeStateDir(dir));
  std::ofstream(cachePathFor(dir, s.URL), std::ios::binary) << "bit rot";
  std::string output;
  auto r = download(s, output);
  ASSERT_FALSE(r);
  // The digest error, rather than a refused connection, shows that the same run does not go on to
  // download a replacement.
  EXPECT_EQ(r.error().message,
            "sha256 mismatch: got " + sha256Hex("bit rot") + ", want " + s.SHA256);
  EXPECT_FALSE(fs::exists(cachePathFor(dir, s.URL)));
}

TEST_F(DownloadTest, UnusableCacheIsDownloadedAgain) {
  ScopedUmask none(0);  // nothing narrows what the launcher asks for
  std::string body = archiveBytes();
  LoopbackHttpServer server(answerByTarget({{"/python.tar.gz", ok(body)}}));
  // The last case holds the right bytes, so nothing but its mode 0666 can cause the new request.
  // Its output still begins by announcing the cached download, because the file is turned down
  // only after that.
  struct Case {
    const char* name;
    std::string cached;
    int64_t specSize;
    std::string wantFirstLine;
    mode_t mode = 0644;
  } cases[] = {
      {"empty file", "", 0, "runtime: downloading CPython 3.14.7 (size unknown)\n"},
      {"wrong size", "partial", static_cast<int64_t>(body.size()),
       "runtime: cached download incomplete, re-downloading\n"},
      // Someone else could rewrite it between the digest check and the extraction.
      {"writable by others", body, 0, "runtime: using cached download", 0666},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeSpec s = spec(server.url("/python.tar.gz"), c.specSize, sha256Hex(body));
    fs::create_directories(runtimeStateDir(dir));
    std::ofstream(cachePathFor(dir, s.URL), std::ios::binary) << c.cached;
    // With the umask at 0 a file the stream creates is 0666, so the mode is set explicitly;
    // otherwise the empty file would be writable by others too.
    ASSERT_EQ(::chmod(cachePathFor(dir, s.URL).c_str(), c.mode), 0);
    // One server handles all the cases, so each one measures the increase in requests instead of
    // the total.
    size_t before = server.requests();
    std::string output;
    auto r = download(s, output);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(output.substr(0, c.wantFirstLine.size()), c.wantFirstLine);
    EXPECT_EQ(server.requests(), before + 1);
    EXPECT_EQ(readText(cachePathFor(dir, s.URL)), body);
    EXPECT_EQ(modeOf(cachePathFor(dir, s.URL)) & 022, 0u) << "a new download is writable by its owner alone";
  }
}

TEST(DownloadVerify, ReportsMissingFile) {
  // A file that cannot be opened is reported with the system's reason, not as a digest mismatch.
  auto r = verifyOrDiscard("/nonexistent/kelvra/archive.tar.gz", "00", "runtime: ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "open /nonexistent/kelvra/archive.tar.gz: No such file or directory");
}

TEST(DownloadVerify, EmptyPinNeverVerifies) {
  TempDir tmp;
  std::string path = tmp / "archive";
  std::ofstream(path) << "x";
  // An empty pin does not mean "skip the check": it matches no digest, so the file counts as
  // corrupt.
  auto r = verifyOrDiscard(path, "", "runtime: ");
  bool kept = fs::exists(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "sha256 mismatch: got " + sha256Hex("x") + ", want ");
  EXPECT_FALSE(kept) << "a file that fails its digest is deleted";
}

// Chunks handed out in order, then end of stream (or an error when `failAfter` is hit).
ReadFn chunks(std::vector<std::string> parts, int failAfter = -1) {
  // The position lives behind a shared pointer, so copies of the returned function continue one
  // sequence instead of each starting over.
  auto state = std::make_shared<std::pair<std::vector<std::string>, size_t>>(std::move(parts), 0);
  return [state, failAfter](char* buf, size_t n) -> Result<size_t> {
    auto& [list, i] = *state;
    // i is the number of parts already handed out, so failAfter = 2 delivers two parts and fails
    // the third read. The default of -1 matches no index.
    if (static_cast<int>(i) == failAfter) return fail("connection reset");
    if (i == list.size()) return size_t{0};
    // Each part goes out whole, so it has to fit the caller's buffer.
    std::memcpy(buf, list[i].data(), list[i].size());
    return list[i++].size();
  };
}

TEST(CopyWithProgress, DrawsFirstChunkAndEnd) {
  std::string sink;
  WriteFn write = [&](const char* b, size_t n) -> Result<> {
    sink.append(b, n);
    return {};
  };
  testing::internal::CaptureStdout();
  // A total of 0 means unknown, so the lines show bytes without a percentage. Drawing for the
  // second chunk as well as at the end would print the 7 B line twice.
  CopyResult r = copyWithProgress(write, chunks({"abc", "defg"}), 0, Clock::now());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\r  3 B downloaded\r  7 B downloaded");
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.written, 7);
  EXPECT_EQ(sink, "abcdefg");
}

TEST(CopyWithProgress, StopsAtFirstError) {
  struct Case {
    const char* name;
    int failingWrite;  // 1-based call that fails, 0: none
    int failingRead;   // index of the read that fails, -1: none
    // Counts completed writes only: failing the second write leaves 10, and failing the read at
    // index 2 leaves 20. Both outputs stop at 10 B because no closing line is drawn after an
    // error.
    int64_t wantWritten;
    std::string wantError;
    std::string wantOutput;
  } cases[] = {
      {"write fails", 2, -1, 10, "disk full", "\r  10 B downloaded"},
      {"read fails", 0, 2, 20, "connection reset", "\r  10 B downloaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    WriteFn write = [&](const char*, size_t) -> Result<> {
      if (++calls == c.failingWrite) return fail("disk full");
      return {};
    };
    testing::internal::CaptureStdout();
    CopyResult r = copyWithProgress(
        write,
        chunks({std::string(10, 'a'), std::string(10, 'b'), std::string(10, 'c')}, c.failingRead),
        0, Clock::now());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.wantOutput);
    EXPECT_EQ(r.written, c.wantWritten);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message, c.wantError);
  }
}

// Sizes are picked so that a few milliseconds of scheduling delay cannot change the text.
TEST(CopyWithProgress, ProgressLineFormats) {
  // The start lies one second back, so the speed equals the bytes written: 1.5 MiB of 3.0 MiB
  // gives 1.5 MiB/s and 1 s for the rest. With nothing written the eta is 0s, not a division by
  // zero. A total of 0 or less drops percentage, speed and eta, and 5000 / 1024 rounds to 4.9 KiB.
  struct Case {
    int64_t written;
    int64_t total;
    std::string want;
  } cases[] = {
      {1536 * 1024, 3 * 1024 * 1024, "\r   50.0%  1.5 MiB / 3.0 MiB  1.5 MiB/s  eta 1s"},
      {0, 100, "\r    0.0%  0 B / 100 B  0 B/s  eta 0s"},
      {4608 * 1024, 3 * 1024 * 1024,
       "\r  150.0%  4.5 MiB / 3.0 MiB  4.5 MiB/s  eta 0s"},  // not clamped
      {5000, 0, "\r  4.9 KiB downloaded"},
      {5000, -1, "\r  4.9 KiB downloaded"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    progressLine(c.written, c.total, Clock::now() - 1s);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want);
  }
}

}  // namespace
