/*
 * Implements a scripted loopback NNTP server for tests and an in-memory news spool that can answer
 * for it. The constructor binds a listener and starts a thread running Run, which takes script
 * steps off the front under the mutex and executes them; once the script is empty it hands each
 * new connection and each command line to the current responder. The test thread and the peer
 * thread share the script, responder pointer, command log, connection count and stopping flag
 * under mutex_, while the socket, TLS session and input buffer are used by the peer thread until
 * the destructor has joined it. A byte on the wake pipe makes every wait give up, so the
 * destructor can stop a peer blocked in accept, read, write or pause. NewsSpool splits each
 * command into words and answers from a map of groups to numbered articles, keeping the selected
 * group and current article per connection.
 */
#include "common/nntp_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <stdexcept>

#include "common/test_certs.h"

namespace tamso::test {

// Wraps the bytes in a shared pointer so both Send overloads build the same step.
PeerStep PeerStep::Send(std::string bytes) {
  return Send(std::make_shared<const std::string>(std::move(bytes)));
}

// For example Line("205 bye") sends "205 bye\r\n" as one send.
PeerStep PeerStep::Line(std::string text) { return Send(std::move(text) + "\r\n"); }

PeerStep PeerStep::Send(std::shared_ptr<const std::string> bytes) {
  PeerStep s;
  s.kind = kSend;
  s.bytes = std::move(bytes);
  return s;
}

PeerStep PeerStep::Pause(std::chrono::milliseconds ms) {
  PeerStep s;
  s.kind = kPause;
  s.pause = ms;
  return s;
}

PeerStep PeerStep::Close() {
  PeerStep s;
  s.kind = kClose;
  return s;
}

PeerStep PeerStep::Reset() {
  PeerStep s;
  s.kind = kReset;
  return s;
}

// Dot-stuffs by doubling a leading dot: {".x", "a"} gives "..x\r\na\r\n.\r\n". An empty line gives
// a bare "\r\n", and an empty vector gives only ".\r\n".
std::string NntpText(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    if (!line.empty() && line[0] == '.') text += '.';
    text += line;
    text += "\r\n";
  }
  text += ".\r\n";
  return text;
}

PeerSteps PeerResponder::OnConnect() { return {PeerStep::Line("200 scripted peer ready")}; }

PeerSteps PeerResponder::OnCommand(const std::string& command) {
  if (command == "QUIT") return {PeerStep::Line("205 bye"), PeerStep::Close()};
  return {PeerStep::Line("500 What?")};
}

// --- NntpPeer ---------------------------------------------------------------

NntpPeer::NntpPeer(bool ipv6) {
  // The read end is polled in every wait and never drained, so once a byte is written every later
  // wait returns false at once.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
  listener_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  int on = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage storage{};
  socklen_t len = 0;
  if (ipv6) {
    auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
    addr->sin6_family = AF_INET6;
    addr->sin6_addr = in6addr_loopback;
    len = sizeof *addr;
  } else {
    auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *addr;
  }
  // The port in storage is still zero, so the kernel picks a free port; getsockname then
  // overwrites storage and len with the bound address so the port can be read back.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&storage), len) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&storage), &len) != 0)
    throw std::runtime_error(ipv6 ? "cannot listen on ::1" : "cannot listen on 127.0.0.1");
  // Set before the thread starts, so port() reads it without the lock.
  port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  // The thread captures this, so every member used by Run must be set before this point; the
  // destructor joins it before closing any descriptor.
  thread_ = std::thread([this] {
    // A client that went away must not end the test program from a TLS write.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask applies to this thread only; plain sends avoid the signal with MSG_NOSIGNAL
    // instead.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    Run();
  });
}

// Parses the PEM certificate and key from memory. The BIOs and parsed objects are freed right
// after, since the context keeps its own references. The new context replaces any earlier one
// under the lock because Accept and Handshake read it on the peer thread.
void NntpPeer::UseTls(const TestCertificate& cert, bool from_first_byte) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cert_bio = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
  X509* x509 = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  const bool ok = x509 && key && SSL_CTX_use_certificate(ctx, x509) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(x509);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  if (!ok) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("peer: unusable test certificate");
  }
  std::lock_guard lock(mutex_);
  if (tls_context_) SSL_CTX_free(tls_context_);
  tls_context_ = ctx;
  tls_from_first_byte_ = from_first_byte;
}

// Clearing the error queue keeps a stale entry from misclassifying the next TLS call. A want-read
// or want-write waits on the socket with no timeout, so the retry only ends when the socket is
// ready or the peer is stopping; any other outcome, a clean close included, gives false.
bool NntpPeer::TlsIo(int ret) {
  const int error = SSL_get_error(tls_, ret);
  ERR_clear_error();
  if (error == SSL_ERROR_WANT_READ) return WaitFor(connection_, POLLIN, -1);
  if (error == SSL_ERROR_WANT_WRITE) return WaitFor(connection_, POLLOUT, -1);
  return false;
}

// Does nothing without a context or an open connection. The socket is non-blocking, so SSL_accept
// is retried after each wait; a failed handshake frees the session and socket, and the next step
// accepts a fresh connection.
void NntpPeer::Handshake() {
  SSL_CTX* ctx;
  {
    std::lock_guard lock(mutex_);
    ctx = tls_context_;
  }
  if (!ctx || connection_ < 0) return;
  tls_ = SSL_new(ctx);
  SSL_set_fd(tls_, connection_);
  for (;;) {
    const int ret = SSL_accept(tls_);
    if (ret == 1) return;
    if (!TlsIo(ret)) {
      CloseConnection(false);
      return;
    }
  }
}

// The flag is set under the lock before the wake byte, so the thread stops either at the top of
// Run or in whichever wait it is blocked in. Connection and TLS state are touched only after the
// join.
NntpPeer::~NntpPeer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  const char byte = 'x';
  (void)!write(wake_[1], &byte, 1);
  thread_.join();
  CloseConnection(false);
  if (tls_context_) SSL_CTX_free(tls_context_);
  close(listener_);
  close(wake_[0]);
  close(wake_[1]);
}

// Steps are appended at the back and taken from the front, so they run in call order; returning
// *this allows chaining.
NntpPeer& NntpPeer::Step(PeerStep step) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(step));
  return *this;
}

NntpPeer& NntpPeer::Send(std::string bytes) { return Step(PeerStep::Send(std::move(bytes))); }
NntpPeer& NntpPeer::Line(std::string text) { return Step(PeerStep::Line(std::move(text))); }
NntpPeer& NntpPeer::Pause(std::chrono::milliseconds ms) { return Step(PeerStep::Pause(ms)); }
NntpPeer& NntpPeer::Close() { return Step(PeerStep::Close()); }
NntpPeer& NntpPeer::Reset() { return Step(PeerStep::Reset()); }

// The awaited line is kept in bytes; an empty string matches any command.
NntpPeer& NntpPeer::Expect(std::string command) {
  PeerStep s;
  s.kind = PeerStep::kExpect;
  s.bytes = std::make_shared<const std::string>(std::move(command));
  return Step(std::move(s));
}

NntpPeer& NntpPeer::Reply(std::string command, std::string reply) {
  return Expect(std::move(command)).Line(std::move(reply));
}

NntpPeer& NntpPeer::StartTls() {
  PeerStep s;
  s.kind = PeerStep::kStartTls;
  return Step(std::move(s));
}

NntpPeer& NntpPeer::CloseNotify() {
  PeerStep s;
  s.kind = PeerStep::kCloseNotify;
  return Step(std::move(s));
}

NntpPeer& NntpPeer::Respond() {
  PeerStep s;
  s.kind = PeerStep::kRespond;
  return Step(std::move(s));
}

// Passing nullptr puts the default responder back.
void NntpPeer::SetResponder(PeerResponder* responder) {
  std::lock_guard lock(mutex_);
  responder_ = responder ? responder : &default_responder_;
}

// Returns a copy made under the lock, so the test can read it while the peer keeps appending.
std::vector<std::string> NntpPeer::Commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

int NntpPeer::Connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

// With fd below zero only the wake pipe is polled, which is how Sleep waits. The result is true
// unless the wake pipe is readable, so a timeout, readiness, error or hangup on fd all give true
// and the caller learns the rest from its own read or send.
bool NntpPeer::WaitFor(int fd, short events, int timeout_ms) {
  for (;;) {
    pollfd p[2] = {{wake_[0], POLLIN, 0}, {fd, events, 0}};
    const int n = poll(p, fd >= 0 ? 2 : 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return p[0].revents == 0;
  }
}

// True after the whole pause, false when woken early for shutdown.
bool NntpPeer::Sleep(std::chrono::milliseconds ms) {
  return WaitFor(-1, 0, static_cast<int>(ms.count()));
}

// Failed accepts are retried. The non-blocking socket makes every later read and write go through
// WaitFor, so the destructor can interrupt them. Clearing input_ keeps leftovers of an earlier
// connection from being read as commands.
bool NntpPeer::Accept() {
  for (;;) {
    if (!WaitFor(listener_, POLLIN, -1)) return false;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Every send leaves at once: a split reply really arrives in pieces.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    connection_ = fd;
    input_.clear();
    bool tls;
    {
      std::lock_guard lock(mutex_);
      ++connections_;
      tls = tls_context_ && tls_from_first_byte_;
    }
    if (tls) Handshake();
    return true;
  }
}

// The TLS session is freed even when no socket is open. For a reset, SO_LINGER on with a zero
// timeout makes close send RST instead of FIN.
void NntpPeer::CloseConnection(bool reset) {
  if (tls_) {
    SSL_free(tls_);
    tls_ = nullptr;
  }
  if (connection_ < 0) return;
  if (reset) {
    linger hard{1, 0};
    setsockopt(connection_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  close(connection_);
  connection_ = -1;
  input_.clear();
}

// A buffered line is returned before any read, so two commands in one packet give two calls. For
// example, input "MODE READER\r\nGROUP a" gives "MODE READER" and keeps "GROUP a". One trailing CR
// is stripped, and every line is logged. False when the client closed, a read failed or the peer
// is stopping.
bool NntpPeer::ReadCommand(std::string& line) {
  for (;;) {
    const size_t lf = input_.find('\n');
    if (lf != std::string::npos) {
      line = input_.substr(0, lf);
      input_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::lock_guard lock(mutex_);
      commands_.push_back(line);
      return true;
    }
    if (connection_ < 0) return false;
    char chunk[4096];
    if (tls_) {
      // Decrypted bytes may wait inside the session: read before polling.
      size_t got = 0;
      const int ret = SSL_read_ex(tls_, chunk, sizeof chunk, &got);
      if (ret == 1) {
        input_.append(chunk, got);
      } else if (!TlsIo(ret)) {
        return false;
      }
      // Loops back to look for a complete line in what was just decrypted.
      continue;
    }
    if (!WaitFor(connection_, POLLIN, -1)) return false;
    const ssize_t n = recv(connection_, chunk, sizeof chunk, 0);
    if (n > 0) {
      input_.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      return false;
    }
  }
}

// Sends until every byte is out, waiting for writability whenever the socket is full.
void NntpPeer::SendAll(const std::string& bytes) {
  size_t done = 0;
  while (tls_ && done < bytes.size()) {
    size_t put = 0;
    const int ret = SSL_write_ex(tls_, bytes.data() + done, bytes.size() - done, &put);
    if (ret == 1) {
      done += put;
    } else if (!TlsIo(ret)) {
      return;  // the client went away; later steps find out on their own
    }
  }
  // A TLS connection never falls through to the plain send below, even after a failed write, so no
  // cleartext goes out on it.
  if (tls_) return;
  while (done < bytes.size() && connection_ >= 0) {
    const ssize_t n = send(connection_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      bytes_sent_ += static_cast<uint64_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitFor(connection_, POLLOUT, -1)) return;
    } else {
      return;  // the client went away; later steps find out on their own
    }
  }
}

// Runs a responder's steps in order on the current connection.
void NntpPeer::Execute(const PeerSteps& steps) {
  for (const PeerStep& step : steps) ExecuteOne(step);
}

void NntpPeer::ExecuteOne(const PeerStep& step) {
  // Every step but a pause needs a connection and first accepts one when none is open; this is how
  // a script covers reconnects. If Accept fails because the peer is stopping, the step is dropped.
  if (step.kind != PeerStep::kPause && connection_ < 0 && !Accept()) return;
  switch (step.kind) {
    case PeerStep::kSend:
      SendAll(*step.bytes);
      break;
    case PeerStep::kPause:
      Sleep(step.pause);
      break;
    case PeerStep::kClose:
      CloseConnection(false);
      break;
    case PeerStep::kReset:
      CloseConnection(true);
      break;
    case PeerStep::kStartTls:
      Handshake();
      break;
    case PeerStep::kCloseNotify:
      // SSL_shutdown sends close_notify once, without waiting for the client's own close_notify.
      if (tls_) SSL_shutdown(tls_);
      CloseConnection(false);
      break;
    case PeerStep::kExpect: {
      std::string line;
      // The connection is closed so the next step accepts a new one. No failure is reported while
      // stopping, so destroying the peer during a pending Expect does not fail the test.
      if (!ReadCommand(line)) {
        std::lock_guard lock(mutex_);
        if (!stopping_)
          ADD_FAILURE() << "peer: connection closed while expecting \"" << *step.bytes << "\"";
        CloseConnection(false);
        break;
      }
      if (!step.bytes->empty() && line != *step.bytes)
        ADD_FAILURE() << "peer: expected \"" << *step.bytes << "\", got \"" << line << "\"";
      break;
    }
    case PeerStep::kRespond: {
      std::string line;
      if (!ReadCommand(line)) {
        CloseConnection(false);
        break;
      }
      PeerResponder* responder;
      {
        std::lock_guard lock(mutex_);
        // The responder is called without the mutex held, so the test thread can add steps or read
        // Commands while it runs.
        responder = responder_;
      }
      Execute(responder->OnCommand(line));
      break;
    }
  }
}

// Each step is taken under the lock and executed outside it.
void NntpPeer::Run() {
  for (;;) {
    std::optional<PeerStep> step;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (!script_.empty()) {
        step = std::move(script_.front());
        script_.pop_front();
      }
    }
    if (step) {
      ExecuteOne(*step);
      continue;
    }
    // The script is used up: the responder answers.
    if (connection_ < 0) {
      if (!Accept()) return;
      std::unique_lock lock(mutex_);
      // The test may have added steps while the peer waited for the client.
      if (!script_.empty()) continue;
      PeerResponder* responder = responder_;
      lock.unlock();
      Execute(responder->OnConnect());
      continue;
    }
    std::string line;
    // A closed or failed read drops the connection; the next loop accepts a new one and greets it
    // through OnConnect.
    if (!ReadCommand(line)) {
      CloseConnection(false);
      continue;
    }
    PeerResponder* responder;
    {
      std::lock_guard lock(mutex_);
      responder = responder_;
    }
    Execute(responder->OnCommand(line));
  }
}

// --- NewsSpool --------------------------------------------------------------

namespace {

// The cast to unsigned char keeps toupper defined for bytes above 127.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Splits on spaces only, so a run of spaces yields no empty words and tabs stay inside words.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// At most 18 digits keeps n*10 plus a digit below the int64 limit. A sign, an empty string or any
// non-digit gives false.
bool ToNumber(const std::string& s, int64_t& n) {
  if (s.empty() || s.size() > 18) return false;
  n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return true;
}

PeerSteps Reply(const std::string& line) { return {PeerStep::Line(line)}; }

}  // namespace

// operator[] creates an empty group and leaves an existing one unchanged.
void NewsSpool::AddGroup(const std::string& name) { groups_[name]; }

// An article with the same number replaces the earlier one.
void NewsSpool::AddArticle(const std::string& group, int64_t number, Article article) {
  groups_[group][number] = std::move(article);
}

void NewsSpool::AddNewGroup(const std::string& name) {
  AddGroup(name);
  new_groups_.push_back(name);
}

void NewsSpool::RequireLogin(const std::string& user, const std::string& password) {
  user_ = user;
  password_ = password;
}

// For example group "a.b" and number 3 give "<3.a.b@peer>".
std::string NewsSpool::MessageId(const std::string& group, int64_t number) {
  return "<" + std::to_string(number) + "." + group + "@peer>";
}

// Per-connection state is reset here because the spool object outlives each connection.
PeerSteps NewsSpool::OnConnect() {
  group_.clear();
  current_ = 0;
  given_user_.clear();
  authenticated_ = false;
  return Reply("200 news spool ready");
}

// Only the verb is upper-cased; the argument keeps its case because group names are matched
// exactly.
PeerSteps NewsSpool::OnCommand(const std::string& command) {
  const std::vector<std::string> words = Words(command);
  const std::string verb = words.empty() ? "" : Upper(words[0]);
  const std::string arg = words.size() > 1 ? words[1] : "";

  if (verb == "QUIT") return {PeerStep::Line("205 bye"), PeerStep::Close()};
  if (verb == "MODE" && Upper(arg) == "READER") return Reply("200 reader mode");
  if (verb == "AUTHINFO" && Upper(arg) == "USER") {
    given_user_ = words.size() > 2 ? words[2] : "";
    return Reply("381 password required");
  }
  if (verb == "AUTHINFO" && Upper(arg) == "PASS") {
    const std::string given = words.size() > 2 ? words[2] : "";
    // An empty user_ means no login is required, so any PASS is accepted.
    if (user_.empty() || (given_user_ == user_ && given == password_)) {
      authenticated_ = true;
      return Reply("281 authentication accepted");
    }
    return Reply("481 authentication failed");
  }
  // The login check comes after QUIT, MODE READER and AUTHINFO, so only those work before logging
  // in.
  if (!user_.empty() && !authenticated_) return Reply("480 authentication required");

  // LIST with any argument falls through to 500. Lines read "name last first y" in name order; an
  // empty group gives "name 0 1 y".
  if (verb == "LIST" && words.size() == 1) {
    std::vector<std::string> lines;
    for (const auto& [name, articles] : groups_) {
      const int64_t first = articles.empty() ? 1 : articles.begin()->first;
      const int64_t last = articles.empty() ? 0 : articles.rbegin()->first;
      lines.push_back(name + " " + std::to_string(last) + " " + std::to_string(first) + " y");
    }
    return {PeerStep::Line("215 list of newsgroups follows"), PeerStep::Send(NntpText(lines))};
  }
  if (verb == "NEWGROUPS") {
    std::vector<std::string> lines;
    // Any date arguments are ignored; each new group is listed as empty.
    for (const std::string& name : new_groups_) lines.push_back(name + " 0 1 y");
    return {PeerStep::Line("231 list of new newsgroups follows"), PeerStep::Send(NntpText(lines))};
  }
  // For articles 3 and 7 in g the reply is "211 2 3 7 g" and the current article becomes 3, or 0
  // for an empty group. An unknown group leaves the selection unchanged.
  if (verb == "GROUP") {
    const auto g = groups_.find(arg);
    if (g == groups_.end()) return Reply("411 no such group");
    group_ = arg;
    const auto& articles = g->second;
    current_ = articles.empty() ? 0 : articles.begin()->first;
    const int64_t first = articles.empty() ? 1 : articles.begin()->first;
    const int64_t last = articles.empty() ? 0 : articles.rbegin()->first;
    return Reply("211 " + std::to_string(articles.size()) + " " + std::to_string(first) + " " +
                 std::to_string(last) + " " + arg);
  }

  const bool fetch = verb == "HEAD" || verb == "BODY" || verb == "ARTICLE";
  if (verb != "STAT" && verb != "NEXT" && !fetch) return Reply("500 What?");
  // The reply of STAT, HEAD, BODY or ARTICLE for a found article.
  auto answer = [&verb](const Article& a, const std::string& id) -> PeerSteps {
    if (verb == "STAT") return Reply("223 " + id);
    if (verb == "HEAD") return {PeerStep::Line("221 " + id), PeerStep::Send(NntpText(a.head))};
    if (verb == "BODY") return {PeerStep::Line("222 " + id), PeerStep::Send(NntpText(a.body))};
    // ARTICLE sends the head, an empty separator line, then the body as one text block.
    std::vector<std::string> all = a.head;
    all.emplace_back();
    all.insert(all.end(), a.body.begin(), a.body.end());
    return {PeerStep::Line("220 " + id), PeerStep::Send(NntpText(all))};
  };
  // Every group is scanned for a matching Message-ID; a found article is reported with number 0.
  if (arg.starts_with("<")) {
    // By Message-ID: any group, the current article unchanged.
    for (const auto& [name, articles] : groups_)
      for (const auto& [number, a] : articles)
        if (MessageId(name, number) == arg) return answer(a, "0 " + arg);
    return Reply("430 no such article");
  }
  if (group_.empty()) return Reply("412 no newsgroup selected");
  // group_ is only set by a successful GROUP, so the lookup finds an existing group.
  const auto& articles = groups_[group_];

  if (verb == "NEXT") {
    if (current_ == 0) return Reply("420 no current article");
    // upper_bound skips gaps: with articles 3 and 7 and current 3, NEXT moves to 7.
    const auto next = articles.upper_bound(current_);
    if (next == articles.end()) return Reply("421 no next article in this group");
    current_ = next->first;
    return Reply("223 " + std::to_string(current_) + " " + MessageId(group_, current_));
  }

  // Without an argument the current article is used; "0" gives 420. Only a found article becomes
  // current, so a 423 leaves it unchanged.
  int64_t number = current_;
  if (!arg.empty() && !ToNumber(arg, number)) return Reply("501 bad article number");
  if (number == 0) return Reply("420 no current article");
  const auto found = articles.find(number);
  if (found == articles.end()) return Reply("423 no such article number");
  current_ = number;
  return answer(found->second, std::to_string(number) + " " + MessageId(group_, number));
}

}  // namespace tamso::test
