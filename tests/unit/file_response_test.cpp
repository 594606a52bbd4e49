// file:// URLs answered from the local file system, through the client's entry point.
#include "common/file_response.h"

#include <gtest/gtest.h>

#include "common/fs.h"
#include "common/http_client.h"
#include "support/http_fetch.h"
#include "support/test_support.h"

namespace {

TEST(FileResponse, ServesLocalFilesAndMissingOnesAs404) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir / "a b.bin", "local bytes"));
  for (std::string prefix : {"file://", "FILE://localhost"}) {
    SCOPED_TRACE(prefix);
    // The path is percent-decoded before the lookup, so "a%20b.bin" has to open the file "a
    // b.bin", while the query and the fragment play no part in it.
    auto resp = httpGet(prefix + dir.path() + "/a%20b.bin?ignored#too");
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ((*resp)->statusText(), "200 OK");
    EXPECT_EQ((*resp)->contentLength(), 11);
    auto body = readAll(**resp, 4);
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, "local bytes");
  }
  // The second path goes on below a regular file as if that were a directory; it too must come
  // back as a response with status 404, not as an error.
  for (std::string missing : {"/missing.bin", "/a b.bin/below"}) {
    auto resp = httpGet("file://" + dir.path() + missing);
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ((*resp)->status(), 404);
    EXPECT_EQ((*resp)->statusText(), "404 Not Found");
  }
}

TEST(FileResponse, RefusesWhatIsNotALocalFile) {
  TempDir dir;
  struct Case {
    std::string url;
    std::string wantError;
  } cases[] = {
      {"file://host/x", "file URLs must name an absolute local path"},
      {"file://" + dir.path(), dir.path() + " is not a regular file"},
  };
  // A host other than localhost is refused, and a directory, although it exists, gives an error
  // instead of a 404.
  for (const auto& c : cases) {
    auto resp = httpGet(c.url);
    ASSERT_FALSE(resp) << c.url;
    EXPECT_EQ(resp.error().message, "Get \"" + c.url + "\": " + c.wantError);
  }
}

}  // namespace
