#pragma once
// The client side of a TLS session over a connected non-blocking socket
// (OpenSSL). It never waits: every step says what it needs next, and the
// connection's own waits (which pump) do the waiting.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tamso {

class TlsSession {
 public:
  enum class Io { kDone, kWantRead, kWantWrite, kClosed, kFailed };

  // `host` is the name the certificate must carry (or an IP literal);
  // `ca_file` a PEM file of trusted authorities, empty for the system's
  // store. Throws ETlsError when the authorities cannot be loaded.
  TlsSession(int fd, std::string_view host, const std::string& ca_file);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  Io Handshake();
  // kDone with `got` > 0; kClosed when the peer ended the session, cleanly or not.
  Io Read(char* data, size_t size, size_t& got);
  Io Write(const char* data, size_t size, size_t& put);
  // True when bytes received already wait to be read: no need to poll.
  bool Pending() const;
  // Sends close_notify without waiting for the peer's.
  void Shutdown();

  // After the handshake: empty when the certificate is verified for the host
  // or its fingerprint equals `pin`; otherwise the message that refuses it,
  // with the fingerprint.
  std::string CheckPeer(std::string_view pin) const;
  // Why the last step failed, in OpenSSL's words.
  std::string FailureText() const;
  // The last step failed because the connection ended (closed or reset),
  // not because TLS refused: a network failure, worth trying again.
  bool Cut() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// SHA-256 of a certificate (DER) as upper-case hex pairs joined by ":",
// the form `openssl x509 -fingerprint -sha256` prints.
std::string FingerprintText(const unsigned char* der, size_t size);
// True when `pin` names the fingerprint: hex digits in any case, pairs
// optionally separated by ":" or blanks.
bool PinMatches(std::string_view pin, std::string_view fingerprint);

}  // namespace tamso
