// Parsing URLs and resolving redirect targets against them.
#include "common/url.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseUrl, SplitsAuthorityAndTarget) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* userinfo;
    const char* host;
    uint16_t port;
    bool explicitPort;
    const char* target;
  } cases[] = {
      {"HTTPS://Example.com", "https", "", "Example.com", 443, false, "/"},
      {"http://h:8080/a/b?q=1#frag", "http", "", "h", 8080, true, "/a/b?q=1"},
      {"http://h?q", "http", "", "h", 80, false, "/?q"},
      {"https://u:p@[::1]:9/x", "https", "u:p", "::1", 9, true, "/x"},
      {"https://[fe80::1]/", "https", "", "fe80::1", 443, false, "/"},
      {"http://h:/x", "http", "", "h", 80, false, "/x"},
      {"ftp://h/x", "ftp", "", "h", 0, false, "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parseUrl(c.text);
    ASSERT_TRUE(u) << u.error().message;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->userinfo, c.userinfo);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->explicitPort, c.explicitPort);
    EXPECT_EQ(u->target, c.target);
  }
}

TEST(ParseUrl, RejectsMalformedUrls) {
  struct Case {
    const char* text;
    const char* wantWhy;
  } cases[] = {
      {"example.com/x", "missing protocol scheme"},
      {"http:/h/x", "missing protocol scheme"},
      {"http:///x", "missing host"},
      {"http://::1/x", "invalid host \"::1\""},
      {"http://[::1/x", "invalid host \"[::1\""},
      {"http://h:0/", "invalid port \":0\" after host"},
      {"http://h:65536/", "invalid port \":65536\" after host"},
      {"http://h:8o/", "invalid port \":8o\" after host"},
  };
  for (const auto& c : cases) {
    auto u = parseUrl(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error().message, "parse \"" + std::string(c.text) + "\": " + c.wantWhy)
        << c.text;
  }
}

// Every URL that is printed hides the password of its userinfo and the query's
// secrets, malformed or not, and shows control characters escaped.
TEST(RedactedUrl, HidesPasswordsAndSecretParametersAndEscapesControlCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://alice:s3cret@host/x", "https://alice:xxxxx@host/x"},
      {"http://alice:p@ss:w@rd@h:1/a@b?c=@", "http://alice:xxxxx@h:1/a@b?c=@"},
      {"http://alice@host/x", "http://alice@host/x"},
      {"http://host/a:b@c", "http://host/a:b@c"},
      {"http://u:p@h:99999", "http://u:xxxxx@h:99999"},
      {"u:p@h", "u:p@h"},  // no scheme: not a URL we print
      {"file:///tmp/x", "file:///tmp/x"},
      // Secrets in the query, as pre-signed links and careless mirrors carry them.
      {"https://h/a?password=pw&x=1", "https://h/a?password=xxxxx&x=1"},
      {"https://h/a?token=t#frag", "https://h/a?token=xxxxx#frag"},
      {"https://h/f.tgz?X-Amz-Credential=c&X-Amz-Signature=s&response-content-type=x",
       "https://h/f.tgz?X-Amz-Credential=xxxxx&X-Amz-Signature=xxxxx&response-content-type=x"},
      {"https://h/a?api_key=&flag", "https://h/a?api_key=&flag"},
      // Control characters never reach the terminal raw.
      {"https://h/a\x1b[2J\rb\x7f", "https://h/a%1B[2J%0Db%7F"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(redactedUrl(text), want) << text;
}

TEST(ResolveUrl, ResolvesReferences) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "./g/", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "/g", "http://a/g"},
      {"http://a/b/c/d;p?q", "//g/x", "http://g/x"},
      {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
      {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q"},
      {"http://a/b/c/d;p?q", "../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "../../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "g/../h?x=1", "http://a/b/c/h?x=1"},
      {"https://h:8443", "next", "https://h:8443/next"},
      {"https://h/x", "http://other:81/y/./z", "http://other:81/y/z"},
      {"https://[::1]:9/a/b", "c", "https://[::1]:9/a/c"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolveUrl(c.base, c.ref), c.want) << c.base << " + " << c.ref;
}

}  // namespace
