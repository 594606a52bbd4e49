/*
 * Creates the relay's self-signed TLS certificate and key on first need and afterwards returns the
 * paths of the existing pair. A fresh key goes into buildCertificate, which fills in serial,
 * names, validity, public key and extensions and signs last; toPem then turns both objects into
 * text for writing. OpenSSL objects are held in owning pointers, so an early return on any failure
 * frees them.
 */
#include "turn/cert.h"

#include <ctime>
#include <memory>
#include <sys/stat.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/crypto.h"
#include "common/tls_trust.h"
#include "turn/files.h"

namespace turn {
namespace {

// The free function is part of the type, so the deleter carries no state and one template serves
// every OpenSSL type below.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BigNum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// "<step>: <OpenSSL's reason>", draining the thread's error queue.
tl::unexpected<Error> sslError(const std::string& step) {
  return fail(step + ": " + openSslError());
}

// Any stat failure counts as absent, not just a missing file.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A serial number drawn uniformly from [0, 2^128).
Result<> setRandomSerial(X509* cert) {
  auto bytes = randomBytes(16);
  if (!bytes) return tl::unexpected(bytes.error());
  // The 16 bytes are read as one big-endian unsigned number, so the serial is never negative.
  BigNum bn(BN_bin2bn(bytes->data(), static_cast<int>(bytes->size()), nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert))) return sslError("serial number");
  return {};
}

Result<> setValidity(X509* cert) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  // Ten calendar years on; timegm normalises 29 February to 1 March like a date library would.
  tm.tm_year += 10;
  std::time_t until = timegm(&tm);
  // An hour of slack for clients whose clocks run behind.
  if (!ASN1_TIME_set(X509_getm_notBefore(cert), now - 3600) || !ASN1_TIME_set(X509_getm_notAfter(cert), until))
    return sslError("validity");
  return {};
}

Result<> addExtensions(X509* cert) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself. The context also
  // gives the "hash" value below access to the certificate's public key.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // keyCertSign belongs with CA:TRUE: X.509 allows a key to sign certificates only where the
  // certificate is marked as a CA.
  const std::pair<int, const char*> extensions[] = {
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_subject_key_identifier, "hash"},
  };
  for (const auto& [nid, value] : extensions) {
    Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    // X509_add_ext stores a copy, so `ext` still owns and frees its own object; -1 appends at the
    // end.
    if (!ext || !X509_add_ext(cert, ext.get(), -1)) return sslError(std::string("extension ") + OBJ_nid2sn(nid));
  }
  return {};
}

Result<Cert> buildCertificate(EVP_PKEY* key) {
  Cert cert(X509_new());
  // X.509 versions count from zero, so 2 means version 3, the one that permits extensions.
  if (!cert || !X509_set_version(cert.get(), 2)) return sslError("new certificate");
  if (auto r = setRandomSerial(cert.get()); !r) return tl::unexpected(r.error());
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* cn = reinterpret_cast<const unsigned char*>("kelvra-run turn");
  // The first -1 lets OpenSSL measure the string itself. Using the same name for subject and
  // issuer is what marks the certificate as self-issued.
  if (!X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8, cn, -1, -1, 0) ||
      !X509_set_issuer_name(cert.get(), name))
    return sslError("certificate name");
  if (auto r = setValidity(cert.get()); !r) return tl::unexpected(r.error());
  // The key has to be in place before addExtensions, whose subject key identifier is a hash of it.
  if (!X509_set_pubkey(cert.get(), key)) return sslError("certificate key");
  if (auto r = addExtensions(cert.get()); !r) return tl::unexpected(r.error());
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's size, so zero or less is the failure case.
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return sslError("signing the certificate");
  return cert;
}

template <class Write>
Result<std::string> toPem(const char* what, Write write) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || !write(bio.get())) return sslError(std::string("encoding ") + what);
  // `data` points into the BIO's own buffer, which is freed on return, so the text is copied out
  // by length.
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

Result<CertFiles> ensureSelfSignedCert() {
  CertFiles files{turnCertPath(), turnKeyPath()};
  // If either file is missing, both are made anew, since a new key would not match an old
  // certificate.
  if (fileExists(files.certFile) && fileExists(files.keyFile)) return files;

  PKey key(EVP_EC_gen("P-256"));
  if (!key) return sslError("generating the key");
  auto cert = buildCertificate(key.get());
  if (!cert) return tl::unexpected(cert.error());
  // Both objects are encoded before either file is written, so an encoding failure leaves the disk
  // untouched.
  auto certPem = toPem("the certificate", [&](BIO* b) { return PEM_write_bio_X509(b, cert->get()) == 1; });
  if (!certPem) return tl::unexpected(certPem.error());
  // The "traditional" form of an EC key is SEC 1 (RFC 5915): an EC PRIVATE KEY block.
  auto keyPem = toPem("the key", [&](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  if (!keyPem) return tl::unexpected(keyPem.error());

  if (auto r = writePrivateFile(files.certFile, *certPem); !r) return tl::unexpected(r.error());
  if (auto r = writePrivateFile(files.keyFile, *keyPem); !r) return tl::unexpected(r.error());
  return files;
}

}  // namespace turn
