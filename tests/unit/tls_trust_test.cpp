// Certificate verification against the trust store the environment configures,
// with a CA made for each test.
#include "common/tls_trust.h"

#include <gtest/gtest.h>

#include "common/http_client.h"
#include "support/http_fetch.h"
#include "support/http_server.h"
#include "support/test_pki.h"

namespace {

TEST(TlsTrust, VerifiesAgainstConfiguredTrust) {
  NoProxyEnv noProxy;
  TestPki pki;
  LoopbackHttpServer server([](Peer& p) { p.send(httpResponse(200, "OK", "secret")); },
                            pki.serverContext());
  struct Case {
    const char* name;
    const char* host;
    bool trustTestCa;
    std::string wantError;  // empty: success
  } cases[] = {
      {"trusted via SSL_CERT_FILE", "localhost", true, ""},
      {"system store lacks the CA", "localhost", false,
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"name not in the certificate", "127.0.0.1", true,
       "tls: failed to verify certificate: IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv certDir("SSL_CERT_DIR", std::nullopt);
    ScopedEnv certFile("SSL_CERT_FILE",
                       c.trustTestCa ? std::optional(pki.caFile()) : std::nullopt);
    std::string url = server.url("/s", "https", c.host);
    HttpOptions o = quickHttpOptions();
    o.maxAttempts = 3;  // verification failures must not be retried
    std::vector<std::string> retries;
    recordRetries(o, retries);
    auto body = fetchBody(url, o);
    EXPECT_TRUE(retries.empty());
    if (c.wantError.empty()) {
      ASSERT_TRUE(body) << body.error().message;
      EXPECT_EQ(*body, "secret");
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().message, "Get \"" + url + "\": " + c.wantError);
    }
  }
}

}  // namespace
