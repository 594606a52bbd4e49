#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/fs.h"
#include "support/test_support.h"
#include "turn/cert.h"
#include "turn/files.h"

using namespace turn;

namespace {

struct CertEnv {
  TempDir root;
  NoPortableSwitch noPortable;
  ScopedEnv config{"KELVRA_CONFIG_DIR", root.path()};
  std::string dir = root.path() + "/turn";
};

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

X509* readCert(const std::string& path) {
  std::string pem = readFile(path).value_or("");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

EVP_PKEY* readKey(const std::string& path) {
  std::string pem = readFile(path).value_or("");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

// Seconds from `t` to the certificate time `at`.
long long secondsFrom(std::time_t t, const ASN1_TIME* at) {
  int days = 0, secs = 0;
  ASN1_TIME* base = ASN1_TIME_set(nullptr, t);
  ASN1_TIME_diff(&days, &secs, base, at);
  ASN1_TIME_free(base);
  return days * 86400LL + secs;
}

bool isCritical(X509* cert, int nid) {
  int at = X509_get_ext_by_NID(cert, nid, -1);
  return at >= 0 && X509_EXTENSION_get_critical(X509_get_ext(cert, at)) == 1;
}

std::string serialHex(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

// One TLS exchange over TCP on 127.0.0.1: the server presents the files, the client
// trusts only `trusted`. Returns the client's verification result, or -1 when the
// handshake could not complete for another reason.
long handshake(const CertFiles& served, const std::string& trusted) {
  SSL_CTX* server = SSL_CTX_new(TLS_server_method());
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  EXPECT_EQ(SSL_CTX_use_certificate_file(server, served.certFile.c_str(), SSL_FILETYPE_PEM), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(server, served.keyFile.c_str(), SSL_FILETYPE_PEM), 1);
  EXPECT_EQ(SSL_CTX_load_verify_locations(client, trusted.c_str(), nullptr), 1);
  SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  timeval bound{5, 0};  // no read may hang the test

  std::thread serverSide([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    SSL* ssl = SSL_new(server);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      char buf[4] = {};
      if (SSL_read(ssl, buf, 4) == 4 && std::string(buf, 4) == "ping") SSL_write(ssl, "pong", 4);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  });

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  long result = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    SSL* ssl = SSL_new(client);
    SSL_set_fd(ssl, fd);
    bool connected = SSL_connect(ssl) == 1;
    long verify = SSL_get_verify_result(ssl);
    if (connected) {
      char buf[4] = {};
      bool echoed = SSL_write(ssl, "ping", 4) == 4 && SSL_read(ssl, buf, 4) == 4 && std::string(buf, 4) == "pong";
      result = echoed ? verify : -1;
    } else {
      result = verify == X509_V_OK ? -1 : verify;
    }
    SSL_free(ssl);
  }
  ::close(fd);
  serverSide.join();
  ::close(listener);
  SSL_CTX_free(server);
  SSL_CTX_free(client);
  ERR_clear_error();
  return result;
}

}  // namespace

TEST(SelfSignedCert, WritesOneCertificateAndOneSec1KeyPrivately) {
  CertEnv env;
  auto files = ensureSelfSignedCert();
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_EQ(files->certFile, env.dir + "/tls.crt");
  EXPECT_EQ(files->keyFile, env.dir + "/tls.key");
  EXPECT_EQ(modeOf(env.dir), 0700u);
  EXPECT_EQ(modeOf(files->certFile), 0600u);
  EXPECT_EQ(modeOf(files->keyFile), 0600u);

  std::string crt = readFile(files->certFile).value();
  std::string key = readFile(files->keyFile).value();
  EXPECT_EQ(countOf(crt, "-----BEGIN "), 1u);
  EXPECT_EQ(crt.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(countOf(key, "-----BEGIN "), 1u);
  EXPECT_EQ(key.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
}

TEST(SelfSignedCert, FieldsReadBackWithOpenSSL) {
  CertEnv env;
  std::time_t before = std::time(nullptr);
  auto files = ensureSelfSignedCert();
  std::time_t after = std::time(nullptr);
  ASSERT_TRUE(files) << files.error().message;
  X509* cert = readCert(files->certFile);
  EVP_PKEY* key = readKey(files->keyFile);
  ASSERT_NE(cert, nullptr);
  ASSERT_NE(key, nullptr);

  EXPECT_EQ(X509_get_version(cert), 2) << "v3";
  X509_NAME* subject = X509_get_subject_name(cert);
  EXPECT_EQ(X509_NAME_entry_count(subject), 1);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "kelvra-run turn");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert)), 0);

  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
  char group[64] = {};
  size_t groupLen = 0;
  EVP_PKEY_get_group_name(key, group, sizeof group, &groupLen);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_check_private_key(cert, key), 1) << "the key is the certificate's";
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(cert, key), 1) << "signed with its own key";

  const ASN1_INTEGER* serial = X509_get_serialNumber(cert);
  EXPECT_NE(serial->type, V_ASN1_NEG_INTEGER);
  EXPECT_LE(serial->length, 16) << "below 2^128";

  // Valid from an hour before creation until ten calendar years after it.
  EXPECT_GE(secondsFrom(before - 3600, X509_get0_notBefore(cert)), 0);
  EXPECT_LE(secondsFrom(after - 3600, X509_get0_notBefore(cert)), 0);
  std::tm tm{};
  gmtime_r(&before, &tm);
  tm.tm_year += 10;
  std::time_t tenYears = timegm(&tm);
  EXPECT_GE(secondsFrom(tenYears, X509_get0_notAfter(cert)), 0);
  EXPECT_LE(secondsFrom(tenYears + (after - before), X509_get0_notAfter(cert)), 0);

  EXPECT_EQ(X509_get_key_usage(cert), uint32_t(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN));
  EXPECT_TRUE(isCritical(cert, NID_key_usage));
  EXPECT_EQ(X509_get_extended_key_usage(cert), uint32_t(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(cert), 1) << "basic constraints mark a CA";
  EXPECT_TRUE(isCritical(cert, NID_basic_constraints));
  EXPECT_LT(X509_get_ext_by_NID(cert, NID_subject_alt_name, -1), 0) << "no subject alternative names";
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST(SelfSignedCert, EachCertificateGetsItsOwnKeyAndSerial) {
  CertEnv a, b;
  std::string firstSerial, firstKey;
  {
    ScopedEnv config("KELVRA_CONFIG_DIR", a.root.path());
    auto files = ensureSelfSignedCert();
    ASSERT_TRUE(files) << files.error().message;
    X509* cert = readCert(files->certFile);
    firstSerial = serialHex(cert);
    X509_free(cert);
    firstKey = readFile(files->keyFile).value();
  }
  auto files = ensureSelfSignedCert();
  ASSERT_TRUE(files) << files.error().message;
  X509* cert = readCert(files->certFile);
  EXPECT_NE(serialHex(cert), firstSerial);
  X509_free(cert);
  EXPECT_NE(readFile(files->keyFile).value(), firstKey);
}

TEST(SelfSignedCert, ExistingPairIsReturnedUnreadAndAHalfPairIsReplaced) {
  CertEnv env;
  ASSERT_TRUE(makeDirs(env.dir));
  ASSERT_TRUE(writeFile(env.dir + "/tls.crt", "not PEM at all"));
  ASSERT_TRUE(writeFile(env.dir + "/tls.key", "nor this"));
  auto files = ensureSelfSignedCert();
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_EQ(readFile(files->certFile).value(), "not PEM at all") << "neither content nor expiry is checked";
  EXPECT_EQ(readFile(files->keyFile).value(), "nor this");

  for (const char* kept : {"tls.crt", "tls.key"}) {
    ASSERT_TRUE(removeFile(env.dir + "/tls.crt"));
    ASSERT_TRUE(removeFile(env.dir + "/tls.key"));
    ASSERT_TRUE(writeFile(env.dir + "/" + kept, "stale half", 0644));
    ASSERT_EQ(::chmod((env.dir + "/" + kept).c_str(), 0644), 0);
    files = ensureSelfSignedCert();
    ASSERT_TRUE(files) << files.error().message;
    X509* cert = readCert(files->certFile);
    EVP_PKEY* key = readKey(files->keyFile);
    ASSERT_NE(cert, nullptr) << "only " << kept << " was there";
    ASSERT_NE(key, nullptr) << "only " << kept << " was there";
    EXPECT_EQ(X509_check_private_key(cert, key), 1);
    EXPECT_EQ(modeOf(env.dir + "/" + kept), 0600u) << "a rewritten file is narrowed";
    X509_free(cert);
    EVP_PKEY_free(key);
  }
}

TEST(SelfSignedCert, AnUnwritableDirectoryIsTheError) {
  CertEnv env;
  ASSERT_TRUE(writeFile(env.dir, "a file where the directory belongs"));
  auto files = ensureSelfSignedCert();
  ASSERT_FALSE(files);
  EXPECT_NE(files.error().message.find(env.dir), std::string::npos) << files.error().message;
}

TEST(SelfSignedCert, ServesATlsHandshakeToAClientThatTrustsIt) {
  CertEnv env;
  auto files = ensureSelfSignedCert();
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_EQ(handshake(*files, files->certFile), X509_V_OK);

  // A client that trusts another self-signed certificate refuses this one.
  CertEnv other;
  auto stranger = ensureSelfSignedCert();
  ASSERT_TRUE(stranger) << stranger.error().message;
  long refused = handshake(*files, stranger->certFile);
  EXPECT_NE(refused, X509_V_OK);
  EXPECT_NE(refused, -1) << "the handshake failed for another reason than verification";
}
