#include "net/tcpip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "net/tls.h"
#include "state/sjis.h"

namespace tamso {

namespace {

using Clock = std::chrono::steady_clock;

// Receive in large pieces: a 10 MB body must not cost thousands of syscalls.
constexpr size_t kMinReceive = 64 * 1024;
constexpr size_t kInitialBuffer = 256 * 1024;
// A line this long without CR LF is no news article; stop before the buffer
// eats the machine.
constexpr size_t kMaxLineLength = 16 * 1024 * 1024;
// How often a wait without data returns to the pump.
constexpr std::chrono::milliseconds kPumpSlice{20};

const std::string kHandshakeFailed = "TLS: 暗号化した接続を確立できません（"_sj;
const std::string kClosingBracket = "）"_sj;
const std::string kCannotConnect = "接続できません（"_sj;

// The peer's reader answers a command with a status line and the text after
// it in two writes; a delayed ACK of the first holds back the second for tens
// of milliseconds. The kernel drops quick-ACK mode by itself, so it is set
// again before every wait.
void QuickAck(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

}  // namespace

std::string FormatNewsDate(double date_time) {
  constexpr int64_t kMsPerDay = 86'400'000;
  // Days from 1899-12-30 to 1970-01-01.
  constexpr int64_t kUnixEpoch = 25'569;
  if (!std::isfinite(date_time) || std::fabs(date_time) > 3.0e6) date_time = 0;
  const int64_t total = std::llround(date_time * static_cast<double>(kMsPerDay));
  int64_t days = total / kMsPerDay;
  int64_t ms = total % kMsPerDay;
  if (ms < 0) {
    ms += kMsPerDay;
    --days;
  }
  const std::chrono::year_month_day ymd{
      std::chrono::sys_days{std::chrono::days{days - kUnixEpoch}}};
  const int64_t seconds = ms / 1000;
  char text[32];
  std::snprintf(text, sizeof text, "%02d%02u%02u %02d%02d%02d",
                ((static_cast<int>(ymd.year()) % 100) + 100) % 100,
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                static_cast<int>(seconds % 60));
  return text;
}

T_TcpIp::T_TcpIp() = default;

T_TcpIp::~T_TcpIp() {
  OnTrace = nullptr;
  Pump = nullptr;
  T_TcpIp::Logout();
}

void T_TcpIp::Trace(std::string_view s, TTraceLevel level) const {
  if (OnTrace) OnTrace(std::string(s), level);
}

void T_TcpIp::CallPump() {
  // A handler run from the pump may use this connection itself (a Logout says
  // QUIT and waits for the reply); its waits must not pump again.
  if (!Pump || in_pump_) return;
  in_pump_ = true;
  last_pump_ = Clock::now();
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{in_pump_};
  Pump();
}

std::vector<NetAddress> T_TcpIp::Resolve() {
  const std::string unresolved = "Couldn't resolve hostname " + Hostname;
  if (Hostname.empty() || Hostname.find('\0') != std::string::npos) throw ETcpIpError(unresolved);
  if (auto literal = NumericAddress(Hostname)) return {*literal};

  std::unique_ptr<HostLookup> lookup = (StartLookup ? StartLookup : StartHostLookup)(Hostname);
  if (!lookup) throw ETcpIpError(unresolved);
  const uint64_t generation = generation_;
  const auto deadline = Clock::now() + IdleTimeout;
  // The hosts file answers at once: look before the first pump.
  while (!lookup->Finished()) {
    CallPump();
    // A handler logged out meanwhile: it wants no connection.
    if (generation != generation_) throw ETcpIpError(unresolved);
    if (lookup->Finished()) break;
    const auto now = Clock::now();
    if (now >= deadline)
      throw ETcpIpError(unresolved + " (TIMEOUT: no answer from the resolver for " +
                        std::to_string(IdleTimeout.count() / 1000) + " seconds)");
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    const auto slice = Pump ? std::min(left, kPumpSlice) : left;
    pollfd p{lookup->WakeFd(), POLLIN, 0};
    ::poll(&p, p.fd == -1 ? 0 : 1, static_cast<int>(slice.count()));
  }
  std::vector<NetAddress> addresses = lookup->Addresses();
  if (addresses.empty()) throw ETcpIpError(unresolved);
  return addresses;
}

void T_TcpIp::Login() {
  if (connected_) Logout();
  const std::vector<NetAddress> addresses = Resolve();
  // Every address in turn: a name often has an IPv6 address that does not
  // answer where its IPv4 one does.
  connect_abandoned_ = false;
  for (const NetAddress& address : addresses) {
    address_ = address;
    OpenSocket();
    if ((socket_ != -1 && last_error_ == 0) || connect_abandoned_) break;
  }
  if (socket_ == -1 || last_error_ != 0)
    throw ESocketError(last_error_, kCannotConnect + address_.Text() + " port " +
                                        std::to_string(Port) + ": " +
                                        std::strerror(last_error_) + kClosingBracket);
  ended_ = false;
  waited_ = {};
  progress_bytes_ = 0;
  if (Tls == TTlsMode::Implicit) StartTls();
  connected_ = true;
}

void T_TcpIp::Logout() {
  CloseSocket();
  connected_ = false;
  // Ends a lookup a handler interrupted.
  ++generation_;
}

void T_TcpIp::StartTls() {
  const uint64_t generation = generation_;
  // A handshake that stalls or is cut is a network failure, tried again
  // later like any other; one that TLS itself refuses, or a certificate that
  // does not pass, needs the user.
  enum class Why { kRefused, kCut, kStalled };
  auto fail = [&](const std::string& message, Why why = Why::kRefused) {
    if (generation == generation_) CloseSocket();
    ended_ = true;
    if (why == Why::kStalled) throw ETimeout(message);
    if (why == Why::kCut) throw EConnectionLost(message);
    throw ETlsError(message);
  };
  try {
    tls_ = std::make_unique<TlsSession>(socket_, Hostname, TlsCaFile);
  } catch (const ETlsError& e) {
    fail(e.what());
  }
  // The handshake gets the same time as a reply.
  const auto deadline = Clock::now() + IdleTimeout;
  for (;;) {
    const TlsSession::Io io = tls_->Handshake();
    if (io == TlsSession::Io::kDone) break;
    if (io != TlsSession::Io::kWantRead && io != TlsSession::Io::kWantWrite)
      fail(kHandshakeFailed + tls_->FailureText() + kClosingBracket,
           io == TlsSession::Io::kClosed || tls_->Cut() ? Why::kCut : Why::kRefused);
    const int ready = WaitFor(io == TlsSession::Io::kWantRead ? POLLIN : POLLOUT, deadline);
    if (ready < 0)
      fail(kHandshakeFailed + std::string("connection closed") + kClosingBracket, Why::kCut);
    if (ready == 0)
      fail(kHandshakeFailed + std::string("TIMEOUT: no answer from the server for ") +
               std::to_string(IdleTimeout.count() / 1000) + " seconds" + kClosingBracket,
           Why::kStalled);
  }
  const std::string refusal = tls_->CheckPeer(TlsPin);
  if (!refusal.empty()) fail(refusal);
  Trace("TLS established on socket ID " + std::to_string(socket_), TraceSocket);
}

void T_TcpIp::OpenSocket() {
  CloseSocket();
  // Bytes of an earlier connection must not pass for this server's greeting.
  ClearPending();
  const std::string where = std::to_string(Port) + " to host " + address_.Text();
  socket_ = ::socket(address_.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  const uint64_t generation = ++generation_;
  auto fail = [&](int error) {
    last_error_ = error;
    // A handler run while connecting may have closed or replaced the socket:
    // only ours is closed here.
    if (socket_ != -1 && generation == generation_) {
      ::close(socket_);
      socket_ = -1;
      ++generation_;
    }
    Trace("Failed to open output socket " + where, TraceSocket);
  };
  if (socket_ == -1) return fail(errno);
  int on = 1;
  setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  NetAddress peer = address_;
  peer.SetPort(Port);
  if (::connect(socket_, reinterpret_cast<const sockaddr*>(&peer.storage), peer.length) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return fail(errno);
    const int ready = WaitFor(POLLOUT, Clock::now() + IdleTimeout);
    if (ready < 0) {
      connect_abandoned_ = true;
      return fail(ECONNABORTED);
    }
    if (ready == 0) return fail(ETIMEDOUT);
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    if (error != 0) return fail(error);
  }
  last_error_ = 0;
  Trace("Opened output socket " + where + " successfully; ID " + std::to_string(socket_),
        TraceSocket);
}

void T_TcpIp::CloseSocket() {
  if (tls_) {
    if (socket_ != -1) tls_->Shutdown();
    tls_.reset();
  }
  if (socket_ == -1) return;
  const int id = socket_;
  ::close(socket_);
  socket_ = -1;
  ++generation_;
  Trace("Closed socket ID " + std::to_string(id), TraceSocket);
}

void T_TcpIp::SendLine(std::string_view text) { SendLineTraced(text, text); }

void T_TcpIp::SendLineTraced(std::string_view text, std::string_view traced) {
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw ETcpIpError("Command line contains a line break");
  std::string line;
  line.reserve(text.size() + 2);
  line.append(text).append("\r\n");
  SendText(line);
  Trace(traced, TraceCommand);
}

void T_TcpIp::SendText(std::string_view bytes) {
  const size_t asked = bytes.size();
  const auto deadline = Clock::now() + IdleTimeout;
  while (!bytes.empty()) {
    if (socket_ == -1) return;
    short wait = POLLOUT;
    if (tls_) {
      size_t put = 0;
      const TlsSession::Io io = tls_->Write(bytes.data(), bytes.size(), put);
      if (io == TlsSession::Io::kDone) {
        bytes.remove_prefix(put);
        continue;
      }
      if (io != TlsSession::Io::kWantRead && io != TlsSession::Io::kWantWrite) return;
      if (io == TlsSession::Io::kWantRead) wait = POLLIN;
    } else {
      const ssize_t n = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    }
    if (WaitFor(wait, deadline) <= 0) return;
  }
  // The server's reply to what was just sent must not wait for a delayed ACK.
  QuickAck(socket_);
  // A new command: the wait for its reply starts afresh.
  waited_ = {};
  progress_bytes_ = 0;
  Trace("Sent " + std::to_string(asked) + " bytes on socket ID " + std::to_string(socket_),
        TraceSocket);
}

int T_TcpIp::WaitFor(short events, Clock::time_point deadline) {
  const uint64_t generation = generation_;
  for (;;) {
    CallPump();
    if (generation != generation_ || socket_ == -1) return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Past the deadline the socket is still looked at once: a handler that kept
    // the pump busy (a modal box) must not make a server that answered in the
    // meantime look silent.
    const bool last = left.count() <= 0;
    // Without a pump there is nothing to do between polls: wait in one go.
    const auto slice = Pump ? std::min(left, kPumpSlice) : left;
    pollfd p{socket_, events, 0};
    const int n = ::poll(&p, 1, last ? 0 : static_cast<int>(slice.count()) + 1);
    if (n > 0) return p.revents;
    if (last) return 0;
    if (n < 0 && errno != EINTR) return POLLERR;
  }
}

void T_TcpIp::MakeRoom() {
  // Move the unread tail to the front, grow when that is not enough.
  if (begin_ == end_) {
    begin_ = end_ = scan_ = 0;
  } else if (buffer_.size() - end_ < kMinReceive && begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    scan_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() - end_ < kMinReceive)
    buffer_.resize(std::max({kInitialBuffer, buffer_.size() * 2, end_ + kMinReceive}));
}

T_TcpIp::Received T_TcpIp::GotBytes(size_t n) {
  // Enough bytes since the last reset prove the reply is moving: the stall
  // budget starts afresh.
  received_ += n;
  progress_bytes_ += n;
  if (progress_bytes_ >= ProgressBytes(IdleTimeout)) {
    progress_bytes_ = 0;
    waited_ = {};
  }
  return Received::kData;
}

T_TcpIp::Received T_TcpIp::ReadSome(short& wait) {
  wait = POLLIN;
  if (tls_) {
    // Decrypted bytes may wait inside the session: always read before polling.
    size_t got = 0;
    const TlsSession::Io io = tls_->Read(buffer_.data() + end_, buffer_.size() - end_, got);
    if (io == TlsSession::Io::kDone) {
      const size_t before = end_;
      end_ += got;
      // Take every record already received: one pass, one look for CR LF.
      while (tls_->Pending() && buffer_.size() - end_ >= kMinReceive &&
             tls_->Read(buffer_.data() + end_, buffer_.size() - end_, got) ==
                 TlsSession::Io::kDone)
        end_ += got;
      return GotBytes(end_ - before);
    }
    // A close_notify in the middle of a reply ends it like a plain close:
    // the reply stays incomplete.
    if (io != TlsSession::Io::kWantRead && io != TlsSession::Io::kWantWrite) {
      ended_ = true;
      return Received::kEnded;
    }
    if (io == TlsSession::Io::kWantWrite) wait = POLLOUT;
    return Received::kWait;
  }
  for (;;) {
    const ssize_t n = ::recv(socket_, buffer_.data() + end_, buffer_.size() - end_, MSG_DONTWAIT);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return GotBytes(static_cast<size_t>(n));
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      ended_ = true;
      return Received::kEnded;
    }
    return Received::kWait;
  }
}

T_TcpIp::Received T_TcpIp::Receive() {
  if (ended_) return Received::kEnded;
  if (socket_ == -1) {
    ended_ = true;
    return Received::kEnded;
  }
  MakeRoom();
  const uint64_t generation = generation_;
  // Only time spent waiting here counts towards a stall, not the caller's
  // work between reads; the budget is what the wait since the last command
  // or the last progress has left.
  const auto started = Clock::now();
  const auto deadline = started + (IdleTimeout - std::min<Clock::duration>(waited_, IdleTimeout));
  struct Account {
    T_TcpIp& self;
    Clock::time_point started;
    ~Account() { self.waited_ += Clock::now() - started; }
  } account{*this, started};
  for (;;) {
    // A long reply that streams in without pause must not freeze the window.
    if (Clock::now() - last_pump_ >= kPumpSlice) {
      CallPump();
      if (generation != generation_) return Received::kReplaced;
    }
    QuickAck(socket_);
    short wait = POLLIN;
    const Received got = ReadSome(wait);
    if (got != Received::kWait) return got;
    const int ready = WaitFor(wait, deadline);
    if (ready < 0) return Received::kReplaced;
    if (ready == 0) {
      ended_ = true;
      throw ETimeout("TIMEOUT: " +
                     std::string(progress_bytes_ == 0 ? "no data" : "next to no data") +
                     " from the server for " + std::to_string(IdleTimeout.count() / 1000) +
                     " seconds");
    }
  }
}

T_TcpIp::Intake T_TcpIp::ReceiveNow() {
  if (ended_ || socket_ == -1) {
    ended_ = true;
    return Intake::kEnded;
  }
  MakeRoom();
  QuickAck(socket_);
  short wait = POLLIN;
  switch (ReadSome(wait)) {
    case Received::kData:
      return Intake::kData;
    case Received::kEnded:
      return Intake::kEnded;
    default:
      return Intake::kNone;
  }
}

bool T_TcpIp::ReceivePending() const { return tls_ && tls_->Pending(); }

bool T_TcpIp::ScanLine(std::string_view& line) {
  // Look for CR LF only in bytes not searched before: linear in the reply.
  const char* data = buffer_.data();
  size_t from = std::max(scan_, begin_);
  while (from < end_) {
    const void* cr = std::memchr(data + from, '\r', end_ - from);
    if (!cr) {
      from = end_;
      break;
    }
    const size_t at = static_cast<size_t>(static_cast<const char*>(cr) - data);
    if (at + 1 == end_) {
      from = at;  // the LF may come with the next receive
      break;
    }
    if (data[at + 1] == '\n') {
      line = std::string_view(data + begin_, at - begin_);
      begin_ = scan_ = at + 2;
      return true;
    }
    from = at + 1;
  }
  scan_ = from;
  if (end_ - begin_ > kMaxLineLength) {
    ended_ = true;
    throw EConnectionLost("Line from the server too long");
  }
  return false;
}

bool T_TcpIp::TakeLine(std::string_view& line) { return ScanLine(line); }

bool T_TcpIp::ReadLineView(std::string_view& line) {
  for (;;) {
    if (ScanLine(line)) return true;
    switch (Receive()) {
      case Received::kData:
      case Received::kWait:
        break;
      case Received::kReplaced:
        line = {};
        return false;
      case Received::kEnded:
        line = std::string_view(buffer_.data() + begin_, end_ - begin_);
        begin_ = end_ = scan_ = 0;
        return false;
    }
  }
}

std::string T_TcpIp::ReadLine() {
  std::string_view line;
  ReadLineView(line);
  return std::string(line);
}

void T_TcpIp::ClearPending() { begin_ = end_ = scan_ = 0; }

int T_TcpIp::SocketState() const {
  if (socket_ == -1) return 0;
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (getpeername(socket_, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return 2;
  return errno == ENOTCONN ? 1 : 3;
}

}  // namespace tamso
