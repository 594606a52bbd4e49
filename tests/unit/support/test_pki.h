#pragma once
// A certificate authority made for one test, and a TLS server context whose
// certificate it signed, for the loopback HTTPS server.
#include <memory>
#include <string>

#include <openssl/types.h>

#include "support/test_support.h"

class TestPki {
public:
  // Writes the CA to caFile(); the server certificate is valid for "localhost" only.
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& caFile() const { return caFile_; }
  SSL_CTX* serverContext() const { return serverCtx_; }

private:
  TempDir dir_;
  std::string caFile_;
  SSL_CTX* serverCtx_ = nullptr;
};
