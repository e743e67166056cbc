/*
 * Generates P-256 keys and X.509 certificates in memory for TLS tests and returns each as PEM text
 * plus the fingerprint text FingerprintText makes from its DER bytes. Make builds and signs one
 * certificate, self-signed or under an issuer, and Describe turns it into a TestCertificate. A
 * TestAuthority keeps its key and certificate in Keys for its whole life so each Issue call can
 * sign with them.
 */
#include "common/test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "net/tls.h"

namespace tamso::test {
namespace {

std::string Pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into the string
  // before BIO_free releases it.
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

std::string Pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

void AddExtension(X509* cert, X509V3_CTX& ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad certificate extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Makes a certificate for `key`, signed by issuer (cert and key) or by
// itself when issuer is null.
X509* Make(EVP_PKEY* key, const CertificateSpec& spec, bool authority, X509* issuer,
           EVP_PKEY* issuer_key) {
  // One counter for the whole process gives each certificate made here its own serial, starting at
  // 1.
  static long serial = 1;
  X509* cert = X509_new();
  // The version field counts from zero, so 2 makes an X.509 v3 certificate, the version that
  // carries the extensions added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), spec.valid_from);
  X509_gmtime_adj(X509_getm_notAfter(cert), spec.valid_to);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Without an issuer the certificate is its own issuer in the extension context, matching the
  // issuer name set just above.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  AddExtension(cert, ctx, NID_basic_constraints, authority ? "critical,CA:TRUE" : "CA:FALSE");
  if (authority) AddExtension(cert, ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  std::string names;
  for (const std::string& n : spec.names) names += (names.empty() ? "" : ",") + n;
  if (!authority && !names.empty()) AddExtension(cert, ctx, NID_subject_alt_name, names);
  // Signed with the issuer's key when there is one, else with the certificate's own key.
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

TestCertificate Describe(X509* cert, EVP_PKEY* key) {
  TestCertificate c;
  c.cert_pem = Pem(cert);
  c.key_pem = Pem(key);
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the DER buffer itself, which is why OPENSSL_free follows.
  const int n = i2d_X509(cert, &der);
  c.fingerprint = FingerprintText(der, static_cast<size_t>(n));
  OPENSSL_free(der);
  return c;
}

}  // namespace

struct TestAuthority::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Keys() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestAuthority::TestAuthority() : keys_(std::make_unique<Keys>()) {
  keys_->key = EVP_EC_gen("P-256");
  CertificateSpec spec;
  spec.common_name = "tamso test authority";
  // 30 × 86400 seconds is thirty days; valid_from keeps its default of one hour back.
  spec.valid_to = 30L * 86400;
  keys_->cert = Make(keys_->key, spec, true, nullptr, nullptr);
  ca_ = Describe(keys_->cert, keys_->key);
}

TestAuthority::~TestAuthority() = default;

TestCertificate TestAuthority::Issue(const CertificateSpec& spec) const {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = Make(key, spec, false, keys_->cert, keys_->key);
  TestCertificate c = Describe(cert, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return c;
}

TestCertificate SelfSigned(const CertificateSpec& spec) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = Make(key, spec, false, nullptr, nullptr);
  TestCertificate c = Describe(cert, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return c;
}

}  // namespace tamso::test
