#pragma once
// A self-signed certificate for the relay's TLS listener, so `turn serve
// --tls-self-signed` works without any certificate tooling on the machine.
#include <string>

#include "common/result.h"

namespace turn {

struct CertFiles {
  std::string certFile;  // <TURN directory>/tls.crt
  std::string keyFile;   // <TURN directory>/tls.key
};

// Returns at once when both files exist (neither content nor expiry is checked).
// Otherwise makes a P-256 key and a certificate for CN "kelvra-run turn", valid from
// an hour ago for ten years, a CA for server authentication, and writes tls.crt
// (one CERTIFICATE block) and then tls.key (one EC PRIVATE KEY block), both 0600.
Result<CertFiles> ensureSelfSignedCert();

}  // namespace turn
