#pragma once
// One outgoing TCP connection with line-oriented text exchange: the base of
// the news client. Everything runs on the caller's thread; every wait polls
// the socket with a short timeout and calls `Pump` between polls, so the
// window stays responsive while a server thinks.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "net/ip_misc.h"
#include "net/lookup.h"

namespace tamso {

// Failures of the news client. ETcpIpError itself: the host name cannot be
// resolved, a command line cannot be sent as it stands.
class ETcpIpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No socket could be opened and connected; carries errno. The message names
// the address and port and gives the system's text for the error.
class ESocketError : public ETcpIpError {
 public:
  ESocketError(int code, const std::string& message) : ETcpIpError(message), ErrorCode(code) {}
  int ErrorCode;
};

// The server answered with a code above 399 (or a line that is no reply at
// all: code 999). The message is the server's text after the code.
class EProtocolError : public ETcpIpError {
 public:
  EProtocolError(int code, std::string protocol, const std::string& message)
      : ETcpIpError(message), ErrorCode(code), Protocol(std::move(protocol)) {}
  int ErrorCode;
  std::string Protocol;
};

// The connection ended in the middle of a reply: the server closed it, a
// receive failed, or it stalled (ETimeout). The connection is unusable; log
// in again.
class EConnectionLost : public ETcpIpError {
 public:
  using ETcpIpError::ETcpIpError;
};

// The server stalled: nothing, or next to nothing, arrived for
// `IdleTimeout` (or, for a greeting, `GreetingTimeout`).
class ETimeout : public EConnectionLost {
 public:
  using EConnectionLost::EConnectionLost;
};

// A reply grew past the client's size limit; the connection was dropped
// without reading the rest.
class EReplyTooLarge : public ETcpIpError {
 public:
  using ETcpIpError::ETcpIpError;
};

// TLS was refused (no common protocol, a broken handshake) or the server's
// certificate did not pass; a handshake that stalls or is cut raises
// ETimeout or EConnectionLost instead. The
// message is meant for the user as it stands (Shift-JIS); a refused
// certificate's message carries its SHA-256 fingerprint.
class ETlsError : public ETcpIpError {
 public:
  using ETcpIpError::ETcpIpError;
};

// Plain, TLS from the first byte (port 563), or STARTTLS on a plain
// connection. The values are those of the settings file.
enum class TTlsMode : int { Off = 0, Implicit = 1, StartTls = 2 };

class TlsSession;

enum TTraceLevel { TraceCommand = 0, TraceReply = 1, TraceSocket = 2 };
using TTraceProc = std::function<void(const std::string& s, TTraceLevel level)>;

// How long a connect or a reply may stay silent before the wait gives up.
inline constexpr std::chrono::milliseconds kIdleTimeout{120'000};
// Less than this rate (bytes per second) over IdleTimeout is a stall, not
// progress: a server that trickles a byte now and then must not hold a run
// for ever.
inline constexpr size_t kProgressRate = 1024;
// The bytes that must arrive within `idle` to count as progress: the rate
// over that time, and never less than kProgressRate.
inline size_t ProgressBytes(std::chrono::milliseconds idle) {
  const auto ms = static_cast<size_t>(std::max<int64_t>(idle.count(), 1000));
  return kProgressRate * ms / 1000;
}

// A date-time (days since 1899-12-30, time of day as the fraction) as the
// NNTP date text "yymmdd hhnnss".
std::string FormatNewsDate(double date_time);

class T_TcpIp {
 public:
  T_TcpIp();
  virtual ~T_TcpIp();
  T_TcpIp(const T_TcpIp&) = delete;
  T_TcpIp& operator=(const T_TcpIp&) = delete;

  std::string Hostname;
  TTraceProc OnTrace;
  uint16_t Port = 0;
  // Called while waiting for the network; the window sets it to process its
  // pending events. Handlers run from here may close the connection: the
  // wait then ends as if the server had closed it.
  std::function<void()> Pump;
  std::chrono::milliseconds IdleTimeout = kIdleTimeout;
  // With TLS the certificate must be signed by an authority of TlsCaFile
  // (PEM; empty: the system's store) and name `Hostname`; one that does not
  // pass is still taken when its SHA-256 fingerprint equals TlsPin (hex).
  // There is no fall-back to a plain connection.
  TTlsMode Tls = TTlsMode::Off;
  std::string TlsCaFile;
  std::string TlsPin;
  // Starts the lookup of a host name that is no address literal; tests put
  // a resolver of their own here.
  HostLookupStarter StartLookup = StartHostLookup;

  // Resolves `Hostname` (pumping, bounded by IdleTimeout), connects to its
  // addresses in the resolver's order until one answers, sets up TLS from the
  // first byte when asked, and sets the connected flag; an open connection is
  // logged out first.
  virtual void Login();
  // Closes the socket and clears the connected flag.
  virtual void Logout();
  // Closes the connection at once, without a word to the server.
  void Drop() { T_TcpIp::Logout(); }
  // Closes any previous socket, then connects to the address being tried and
  // `Port`. On failure the socket stays closed and the error is kept for Login.
  virtual void OpenSocket();
  // Sends the text and CR LF. A text holding CR, LF or NUL is refused with
  // ETcpIpError before anything is sent: it would smuggle a second command.
  virtual void SendLine(std::string_view text);
  void CloseSocket();
  // Sends all bytes. Send errors are not reported: the next read notices the
  // broken connection.
  void SendText(std::string_view bytes);
  // The next line without its CR LF. When the connection has ended it returns
  // what is left of a last, unterminated line, then empty lines at once.
  // Throws ETimeout for a reply that stalls (less than ProgressBytes within
  // IdleTimeout of waiting since the last command or the last progress) and
  // EConnectionLost for a line longer than 16 MiB; the connection then counts
  // as ended.
  std::string ReadLine();
  // 0 no socket, 1 not connected, 2 connected, 3 any other failure.
  int SocketState() const;
  bool IsConnected() const { return connected_; }
  // True while the connection runs over TLS.
  bool Encrypted() const { return tls_ != nullptr; }

  // For a caller that waits on several connections in one poll: the socket
  // to poll, one receive that never waits, and the complete lines received
  // so far. TakeLine's view is valid until the next receive; it throws
  // EConnectionLost for an over-long line, as ReadLine does.
  int Descriptor() const { return socket_; }
  enum class Intake { kData, kNone, kEnded };
  Intake ReceiveNow();
  // True when bytes wait inside the TLS session: poll would not show them.
  bool ReceivePending() const;
  bool TakeLine(std::string_view& line);
  // Bytes received on this object's connections so far.
  uint64_t BytesReceived() const { return received_; }

 protected:
  // ReadLine as a view into the receive buffer, valid until the next read.
  // Returns false when the connection ended before a CR LF; `line` then holds
  // the unterminated rest (possibly empty).
  bool ReadLineView(std::string_view& line);
  // SendLine with another text for the trace, for lines that carry a secret.
  void SendLineTraced(std::string_view text, std::string_view traced);
  // Drops received bytes that were not read yet.
  void ClearPending();
  // True once a receive saw the end of the connection (cleared by Login).
  bool Ended() const { return ended_; }
  // True while a handler run from this connection's pump is running: the
  // connection is then in the middle of a reply.
  bool InsidePump() const { return in_pump_; }
  void Trace(std::string_view s, TTraceLevel level) const;
  // Runs the TLS handshake on the open connection and checks the server's
  // certificate. Throws ETlsError when TLS or the certificate is refused,
  // ETimeout when the handshake stalls and EConnectionLost when the
  // connection ends during it; the connection is then closed.
  void StartTls();

 private:
  enum class Received { kData, kEnded, kReplaced, kWait };
  // Waits for more bytes and appends them to the buffer. kReplaced: a handler
  // run from the pump closed or replaced the connection meanwhile.
  Received Receive();
  // Room for the next receive in the buffer.
  void MakeRoom();
  // One receive without waiting: kWait with the poll events it needs.
  Received ReadSome(short& wait);
  Received GotBytes(size_t n);
  // The next complete line in the buffer, if there is one.
  bool ScanLine(std::string_view& line);
  // Waits until the socket has one of `events` or the deadline passes; pumps
  // in between. Returns the revents, 0 on timeout, -1 when the socket went
  // away during a pump.
  int WaitFor(short events, std::chrono::steady_clock::time_point deadline);
  void CallPump();
  // The addresses of `Hostname`; throws ETcpIpError when it has none.
  std::vector<NetAddress> Resolve();

  int socket_ = -1;
  NetAddress address_;
  std::unique_ptr<TlsSession> tls_;
  bool ended_ = false;
  bool connected_ = false;
  // Time spent waiting for the server since the last command sent or the last
  // ProgressBytes received, and the bytes received since then.
  std::chrono::steady_clock::duration waited_{};
  size_t progress_bytes_ = 0;
  uint64_t received_ = 0;
  int last_error_ = 0;
  // A handler run while connecting closed the connection: try no other address.
  bool connect_abandoned_ = false;
  std::chrono::steady_clock::time_point last_pump_{};
  bool in_pump_ = false;
  // Bumped whenever a socket is opened or closed, so a wait notices that a
  // handler run from the pump replaced the connection under it.
  uint64_t generation_ = 0;
  // Received bytes: [begin_, end_) not yet handed out; CR LF has been looked
  // for up to scan_ already.
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t scan_ = 0;
};

}  // namespace tamso
