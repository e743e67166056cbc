#pragma once
// Certificates made on the spot for TLS tests: an authority, server
// certificates it signs, self-signed ones, expired ones.
#include <memory>
#include <string>
#include <vector>

namespace tamso::test {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
  // SHA-256 of the certificate as "AB:CD:...".
  std::string fingerprint;
};

struct CertificateSpec {
  std::string common_name = "tamso test server";
  // subjectAltName entries such as "DNS:localhost", "IP:127.0.0.1".
  std::vector<std::string> names = {"DNS:localhost", "IP:127.0.0.1", "IP:::1"};
  // Validity relative to now, in seconds.
  long valid_from = -3600;
  long valid_to = 86400;
};

class TestAuthority {
 public:
  TestAuthority();
  ~TestAuthority();
  const std::string& pem() const { return ca_.cert_pem; }
  TestCertificate Issue(const CertificateSpec& spec = {}) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  TestCertificate ca_;
};

TestCertificate SelfSigned(const CertificateSpec& spec = {});

}  // namespace tamso::test
