/*
 * Fills an OpenSSL context with certificate authorities, trying the sources in order and stopping
 * at the first level that works: the environment, then the known bundle paths, then the
 * compiled-in copy. Failed attempts leave entries in OpenSSL's per-thread error queue, so the
 * probing code clears it before moving on. openSslError turns the queue into text for messages.
 */
#include "common/tls_trust.h"

#include <sys/stat.h>

#include <algorithm>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/embedded.h"
#include "common/text.h"

namespace {

// stat follows symbolic links, so a link to a bundle counts as a regular file.
bool isRegularFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<> loadEmbeddedBundle(SSL_CTX* ctx) {
  std::string_view pem = embeddedCaBundle();
  // The memory BIO reads `pem` in place without copying it. The parsed entries own their data, so
  // the BIO can be freed before they are used.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  STACK_OF(X509_INFO)* infos =
      bio ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  int added = 0;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    // An entry may hold a key or a CRL and no certificate. The store takes its own reference, so
    // freeing the list below leaves the added certificates alive.
    if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1) ++added;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  ERR_clear_error();
  // One usable certificate is enough; entries that could not be added are passed over.
  if (added == 0) return fail("tls: no CA certificates found on this system and none compiled in");
  return {};
}

}  // namespace

// The static OpenSSL's compiled-in default paths may not exist on the target machine,
// so the usual bundle locations are probed explicitly before the embedded copy.
Result<> loadTrust(SSL_CTX* ctx) {
  bool configured = false;
  std::string file = getEnv("SSL_CERT_FILE");
  // A path that is not a regular file is skipped silently, but an existing file that does not load
  // is an error and no fallback is tried.
  if (!file.empty() && isRegularFile(file)) {
    if (SSL_CTX_load_verify_locations(ctx, file.c_str(), nullptr) != 1)
      return fail("tls: loading CA certificates from " + file + ": " + openSslError());
    configured = true;
  }
  std::string dirs = getEnv("SSL_CERT_DIR");
  // For "/a:/b" the pieces start at 0 and 3, and pos ends at 6, past the size of 5. Empty pieces
  // and names that are not directories are skipped.
  for (size_t pos = 0; pos <= dirs.size() && !dirs.empty();) {
    size_t end = std::min(dirs.find(':', pos), dirs.size());
    std::string dir = dirs.substr(pos, end - pos);
    if (!dir.empty() && isDirectory(dir) &&
        SSL_CTX_load_verify_locations(ctx, nullptr, dir.c_str()) == 1)
      configured = true;
    pos = end + 1;
  }
  // Settings from the environment replace the system bundles instead of adding to them.
  if (configured) return {};
  static const char* const bundles[] = {
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
      "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
      "/etc/ssl/ca-bundle.pem",                             // openSUSE
      "/etc/pki/tls/cacert.pem",                            // OpenELEC
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
      "/etc/ssl/cert.pem",                                  // Alpine, macOS
      "/usr/local/etc/openssl/cert.pem",                    // Homebrew on Intel macOS
      "/opt/homebrew/etc/openssl@3/cert.pem",               // Homebrew on Apple silicon
      "/usr/local/share/certs/ca-root-nss.crt",             // FreeBSD
  };
  for (const char* path : bundles) {
    if (isRegularFile(path) && SSL_CTX_load_verify_locations(ctx, path, nullptr) == 1) return {};
    ERR_clear_error();
  }
  return loadEmbeddedBundle(ctx);
}

std::string openSslError() {
  // Takes the oldest error before the queue is cleared, so call this before any other OpenSSL call
  // that could clear it.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}
