/*
 * Builds a throwaway CA and a server certificate signed by it, each with a fresh P-256 key. The
 * constructor makes the CA first, because makeCert() needs its certificate and key to issue the
 * second one. Clients can trust the CA through its PEM file, while the server side gets the leaf
 * and its key through an SSL_CTX.
 */
#include "support/test_pki.h"

#include <cstdio>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A self-signed CA without an issuer, else a server certificate for "localhost".
CertPtr makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  CertPtr cert(X509_new(), X509_free);
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (!issuer) {
    addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // "hash" is computed from the public key set above; "keyid" in a certificate issued later
    // copies the result from this CA.
    addExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    addExt(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    addExt(cert.get(), signer, NID_subject_alt_name, "DNS:localhost");
    addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExt(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

}  // namespace

TestPki::TestPki() {
  KeyPtr caKey(EVP_EC_gen("P-256"), EVP_PKEY_free), leafKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  CertPtr ca = makeCert(caKey.get(), "kelvra test CA", nullptr, nullptr, 1);
  CertPtr leaf = makeCert(leafKey.get(), "localhost", ca.get(), caKey.get(), 2);
  caFile_ = dir_ / "ca.pem";
  if (FILE* f = std::fopen(caFile_.c_str(), "w")) {
    PEM_write_X509(f, ca.get());
    std::fclose(f);
  }
  serverCtx_ = SSL_CTX_new(TLS_server_method());
  // The context takes its own references, so leaf and leafKey can be released when the constructor
  // returns.
  SSL_CTX_use_certificate(serverCtx_, leaf.get());
  SSL_CTX_use_PrivateKey(serverCtx_, leafKey.get());
}

TestPki::~TestPki() { SSL_CTX_free(serverCtx_); }
