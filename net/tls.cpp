#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "net/lookup.h"
#include "net/tcpip.h"
#include "state/sjis.h"

namespace tamso {

namespace {

// OpenSSL writes to the socket with write(): a peer that has gone raises
// SIGPIPE, whose default action ends the program. Plain sockets send with
// MSG_NOSIGNAL; for TLS the signal is ignored once for the process (blocking
// it around every call would cost syscalls on every record). A handler the
// program installed itself is left alone.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
        !(current.sa_flags & SA_SIGINFO))
      signal(SIGPIPE, SIG_IGN);
  });
}

// How much a session reads from the socket at once: several records per
// receive instead of two receives per record.
constexpr size_t kReadAhead = 256 * 1024;

const std::string kUnverified = "TLS: サーバーの証明書を確認できません（"_sj;
const std::string kTrustHint =
    "）。この証明書を信頼するなら、設定の「信頼する証明書の指紋」(TLSPIN) に SHA-256 指紋 "_sj;
const std::string kTrustHintEnd = " を入れてください"_sj;
const std::string kCaUnreadable = "TLS: CA ファイルを読めません: "_sj;

std::string OpenSslErrors() {
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}

}  // namespace

struct TlsSession::State {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::string failure;
  // The last failure was the connection ending, not TLS refusing.
  bool cut = false;

  ~State() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }

  Io Result(int ret, bool reading) {
    cut = false;
    switch (SSL_get_error(ssl, ret)) {
      case SSL_ERROR_WANT_READ: return Io::kWantRead;
      case SSL_ERROR_WANT_WRITE: return Io::kWantWrite;
      case SSL_ERROR_ZERO_RETURN:
        cut = true;
        failure = "the server closed the TLS session";
        return Io::kClosed;
      case SSL_ERROR_SYSCALL: {
        const int error = errno;
        cut = true;
        failure = OpenSslErrors();
        if (failure.empty())
          failure = error != 0 ? std::strerror(error) : "the server closed the connection";
        return reading ? Io::kClosed : Io::kFailed;
      }
      default: {
        const unsigned long e = ERR_peek_last_error();
        cut = ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
      }
        failure = OpenSslErrors();
        if (failure.empty()) failure = "TLS failure";
        return reading ? Io::kClosed : Io::kFailed;
    }
  }
};

TlsSession::TlsSession(int fd, std::string_view host, const std::string& ca_file)
    : s_(std::make_unique<State>()) {
  IgnoreSigpipe();
  ERR_clear_error();
  s_->ctx = SSL_CTX_new(TLS_client_method());
  if (!s_->ctx) throw ETlsError("TLS: " + OpenSslErrors());
  SSL_CTX_set_min_proto_version(s_->ctx, TLS1_2_VERSION);
  // The chain is judged after the handshake, so that a refusal can name the
  // fingerprint and a pinned certificate can pass.
  SSL_CTX_set_verify(s_->ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_mode(s_->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_read_ahead(s_->ctx, 1);
  SSL_CTX_set_default_read_buffer_len(s_->ctx, kReadAhead);
  const bool loaded = ca_file.empty()
                          ? SSL_CTX_set_default_verify_paths(s_->ctx) == 1
                          : SSL_CTX_load_verify_locations(s_->ctx, ca_file.c_str(), nullptr) == 1;
  if (!loaded) throw ETlsError(kCaUnreadable + (ca_file.empty() ? "(system)" : ca_file));
  s_->ssl = SSL_new(s_->ctx);
  if (!s_->ssl || SSL_set_fd(s_->ssl, fd) != 1) throw ETlsError("TLS: " + OpenSslErrors());

  const std::string name(BareHost(host));
  const bool literal = NumericAddress(name).has_value();
  // Without a name to check, any certificate of a trusted authority would
  // pass. A scoped IPv6 address ("fe80::1%eth0") checks as a host name that
  // no certificate carries: only a pin lets it in.
  bool named = literal && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s_->ssl), name.c_str()) == 1;
  if (!named) named = SSL_set1_host(s_->ssl, name.c_str()) == 1;
  if (!named) throw ETlsError(kUnverified + ("no name to check: " + name) + "）"_sj);
  if (!literal) SSL_set_tlsext_host_name(s_->ssl, name.c_str());
}

TlsSession::~TlsSession() = default;

bool TlsSession::Cut() const { return s_->cut; }

TlsSession::Io TlsSession::Handshake() {
  ERR_clear_error();
  const int ret = SSL_connect(s_->ssl);
  return ret == 1 ? Io::kDone : s_->Result(ret, false);
}

TlsSession::Io TlsSession::Read(char* data, size_t size, size_t& got) {
  ERR_clear_error();
  got = 0;
  const int ret = SSL_read_ex(s_->ssl, data, size, &got);
  return ret == 1 ? Io::kDone : s_->Result(ret, true);
}

TlsSession::Io TlsSession::Write(const char* data, size_t size, size_t& put) {
  ERR_clear_error();
  put = 0;
  const int ret = SSL_write_ex(s_->ssl, data, size, &put);
  return ret == 1 ? Io::kDone : s_->Result(ret, false);
}

void TlsSession::Shutdown() {
  ERR_clear_error();
  SSL_shutdown(s_->ssl);
  ERR_clear_error();
}

std::string TlsSession::CheckPeer(std::string_view pin) const {
  X509* cert = SSL_get0_peer_certificate(s_->ssl);
  if (!cert) return std::string(kUnverified) + "no certificate" + "）"_sj;
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  const std::string fingerprint = length > 0 ? FingerprintText(der, static_cast<size_t>(length)) : "";
  OPENSSL_free(der);
  const long result = SSL_get_verify_result(s_->ssl);
  if (result == X509_V_OK) return {};
  if (!fingerprint.empty() && PinMatches(pin, fingerprint)) return {};
  return kUnverified + std::string(X509_verify_cert_error_string(result)) + kTrustHint +
         fingerprint + kTrustHintEnd;
}

std::string TlsSession::FailureText() const { return s_->failure; }

bool TlsSession::Pending() const { return SSL_has_pending(s_->ssl) == 1; }

std::string FingerprintText(const unsigned char* der, size_t size) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(der, size, md, &n, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < n; ++i) {
    if (i > 0) text += ':';
    text += kHex[md[i] >> 4];
    text += kHex[md[i] & 15];
  }
  return text;
}

bool PinMatches(std::string_view pin, std::string_view fingerprint) {
  auto digits = [](std::string_view s, std::string& out) {
    for (const char c : s) {
      if (c == ':' || c == ' ' || c == '\t') continue;
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return true;
  };
  std::string want, have;
  return digits(pin, want) && digits(fingerprint, have) && !want.empty() && want == have;
}

}  // namespace tamso
