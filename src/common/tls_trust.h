#pragma once
// Which certificate authorities a TLS client trusts, and OpenSSL's error texts.
#include <string>

#include <openssl/types.h>

#include "common/result.h"

// Loads the trust store into `ctx`: SSL_CERT_FILE and the directories of
// SSL_CERT_DIR (colon-separated) when set; otherwise the first CA bundle found at
// the usual paths of Linux distributions, macOS and FreeBSD; otherwise the bundle
// compiled into the binary. Fails only when an SSL_CERT_FILE cannot be loaded or
// no certificate is found anywhere.
Result<> loadTrust(SSL_CTX* ctx);

// OpenSSL's text for the oldest error queued on this thread ("unknown error" when
// none is), and the queue cleared so that it cannot leak into a later call.
std::string openSslError();
